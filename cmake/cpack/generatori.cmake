# Letto da cpack per ogni generatore.

# Ogni data nei pacchetti e' quella delle sorgenti (epoca.cmake), e le ore
# dello zip, che sono locali, si scrivono in UTC qualunque sia TZ.
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_ORDINA_EPOCA})
set(ENV{TZ} UTC0)

# Il .deb ha in piu' gli override di lintian, il .tar.gz i testi delle
# licenze che su Debian stanno in /usr/share/common-licenses.
if(CPACK_GENERATOR STREQUAL "DEB")
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_ORDINA_BUILD};ordina;debian;/")
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_ORDINA_BUILD};ordina;archivio;/")
endif()
