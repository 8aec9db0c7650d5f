# Letto da cpack per ogni generatore: il .deb ha in piu' gli override di
# lintian, che altrove non servono.
if(CPACK_GENERATOR STREQUAL "DEB")
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_ORDINA_BUILD};ordina;debian;/")
endif()
