# Letto da cpack per ogni generatore.

# Ogni data nei pacchetti e' quella delle sorgenti (epoca.cmake), e le ore
# dello zip, che sono locali, si scrivono in UTC qualunque sia TZ.
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_ORDINA_EPOCA})
set(ENV{TZ} UTC0)

# Il .deb ha in piu' gli override di lintian, che altrove non servono.
if(CPACK_GENERATOR STREQUAL "DEB")
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_ORDINA_BUILD};ordina;debian;/")
endif()
