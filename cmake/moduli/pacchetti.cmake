# Installazione e pacchetti, come se li aspetta chi usa ciascuna piattaforma:
# per Linux un tar.gz e un .deb, per Windows uno zip con il programma,
# LEGGIMI.txt e LICENSE.txt.  I testi che vi vanno sono in testi_pacchetti/.

include(GNUInstallDirs)
set(ORDINA_MANUTENTORE
  "Gli autori di ordina <maintainers@users.noreply.c-seed-f86f53fb.example>")
set(testi ${PROJECT_SOURCE_DIR}/testi_pacchetti)

# La pagina di manuale e' l'unica descrizione del comportamento: i testi per
# gli altri sistemi si fanno da lei.
configure_file(doc/ordina.1.in ordina.1 @ONLY)

if(WIN32)
  install(TARGETS ordina RUNTIME DESTINATION .)
  # Chi ha appena scompattato lo zip apre i testi con il Blocco note: il
  # manuale vi arriva in testo semplice, dalla descrizione in poi, senza
  # intestazione e piede di pagina, senza cio' che vale solo su Linux e,
  # dove Windows ha la sua, nella forma per Windows (-rwindows=1).
  execute_process(
    COMMAND ${ORDINA_GROFF} -Kutf-8 -man -Tutf8 -P-cbou -rLL=76n -rcR=1 -rwindows=1
            ${CMAKE_CURRENT_BINARY_DIR}/ordina.1
    OUTPUT_VARIABLE ORDINA_MANUALE COMMAND_ERROR_IS_FATAL ANY)
  string(FIND "${ORDINA_MANUALE}" "\nDESCRIZIONE\n" inizio)
  string(SUBSTRING "${ORDINA_MANUALE}" ${inizio} -1 ORDINA_MANUALE)
  string(REGEX REPLACE "\n+[^\n]*\n*$" "\n" ORDINA_MANUALE "${ORDINA_MANUALE}")
  string(STRIP "${ORDINA_MANUALE}" ORDINA_MANUALE)
  # -static mette nel programma il runtime di mingw-w64, winpthreads,
  # libstdc++ e libgcc: le loro licenze viaggiano con lui, prese dai
  # pacchetti Debian dei compilatori che lo costruiscono.
  find_file(ORDINA_COPYRIGHT_MINGW copyright PATHS /usr/share/doc/mingw-w64-common
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  find_file(ORDINA_COPYRIGHT_GCC copyright PATHS /usr/share/doc/gcc-mingw-w64-base
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  file(READ ${ORDINA_COPYRIGHT_MINGW} ORDINA_LICENZA_MINGW)
  file(READ ${ORDINA_COPYRIGHT_GCC} ORDINA_LICENZA_GCC)
  # NEWLINE_STYLE cambia solo le righe del modello, non quelle dei valori.
  foreach(testo ORDINA_MANUALE ORDINA_LICENZA_MINGW ORDINA_LICENZA_GCC)
    string(REPLACE "\n" "\r\n" ${testo} "${${testo}}")
  endforeach()
  configure_file(${testi}/windows/LEGGIMI.txt LEGGIMI.txt
    @ONLY NEWLINE_STYLE CRLF)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE LICENSE.txt
    @ONLY NEWLINE_STYLE CRLF)
  configure_file(${testi}/windows/LICENZE-TERZE.txt
    LICENZE-TERZE.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/LEGGIMI.txt
                ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt
                ${CMAKE_CURRENT_BINARY_DIR}/LICENZE-TERZE.txt DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-${bit})
else()
  install(TARGETS ordina RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # Debian vuole pagina di manuale e changelog compressi, senza nome ne' data
  # dentro, cosi' che la stessa sorgente dia sempre lo stesso pacchetto.
  # Versione e data vengono da project() e da epoca.cmake, come ovunque.
  configure_file(${testi}/debian/changelog.in changelog @ONLY)
  foreach(nome ordina.1 changelog)
    set(sorgente ${CMAKE_CURRENT_BINARY_DIR}/${nome})
    add_custom_command(OUTPUT ${nome}.gz
      COMMAND gzip -9n -c ${sorgente} > ${nome}.gz
      DEPENDS ${sorgente} VERBATIM)
    list(APPEND compressi ${CMAKE_CURRENT_BINARY_DIR}/${nome}.gz)
  endforeach()
  add_custom_target(documentazione ALL DEPENDS ${compressi})
  list(POP_FRONT compressi pagina_manuale)
  install(FILES ${pagina_manuale} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${testi}/debian/copyright ${compressi}
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # Il programma statico contiene glibc, libstdc++ e libgcc: il copyright
  # lo dice, e il .tar.gz, per chi non ha le licenze comuni di Debian, porta
  # anche i testi interi (lo aggiunge cmake/cpack/generatori.cmake).
  foreach(licenza LGPL-2.1 GPL-3)
    find_file(ORDINA_LICENZA_${licenza} ${licenza} PATHS /usr/share/common-licenses
      NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    install(FILES ${ORDINA_LICENZA_${licenza}}
      DESTINATION ${CMAKE_INSTALL_DOCDIR}/licenze
      COMPONENT archivio EXCLUDE_FROM_ALL)
  endforeach()
  # Solo nel .deb: lo aggiunge cmake/cpack/generatori.cmake.
  install(FILES ${testi}/debian/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ordina
    COMPONENT debian EXCLUDE_FROM_ALL)

  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_SYSTEM_NAME linux-${CMAKE_SYSTEM_PROCESSOR})
  # L'architettura per cui si costruisce, non quella di chi costruisce, che
  # cpack chiederebbe a dpkg.
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  else()
    message(FATAL_ERROR "Architettura Debian di ${CMAKE_SYSTEM_PROCESSOR} sconosciuta")
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORDINA_MANUTENTORE})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # La prima riga non ripete il nome del pacchetto.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "numeri interi in ordine crescente, inseriti dalla console")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [[
Un piccolo programma interattivo in italiano: chiede quanti numeri interi
si vogliono inserire, li legge uno alla volta, li mette in ordine
crescente e li stampa numerati da 1 sotto il titolo «Vettore ordinato».
Alla fine attende che si prema un tasto.]])
  set(CPACK_ORDINA_BUILD ${CMAKE_BINARY_DIR})
endif()

# L'elenco dei file che cmake --install ha messo, per toglierli: cpack, che
# installa anche lui, riscrive install_manifest.txt con i suoi, mai questo.
# Va per ultimo: elenca quanto e' stato installato prima.  La prova
# installazione, che installa questa stessa build altrove, scrive il suo
# dove dice ORDINA_ELENCO_INSTALLATI, e quello di chi ha installato resta.
string(CONFIGURE [[
get_property(ruolo GLOBAL PROPERTY CMAKE_ROLE)
set(elenco "$ENV{ORDINA_ELENCO_INSTALLATI}")
if(NOT elenco)
  set(elenco "@CMAKE_BINARY_DIR@/installati.txt")
endif()
if(NOT ruolo STREQUAL "CPACK")
  list(JOIN CMAKE_INSTALL_MANIFEST_FILES "\n" installati)
  file(WRITE "${elenco}" "${installati}\n")
endif()]] elenco_installati @ONLY)
install(CODE "${elenco_installati}")

# Nei pacchetti ogni data e' quella delle sorgenti, e le cartelle hanno
# sempre rwxr-xr-x, qualunque sia la umask di chi costruisce.  Lo fa
# cpack/cartelle.cmake: CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS, in
# CMake 3.25, lascia alle cartelle dei pacchetti i permessi della umask.
set(CPACK_ORDINA_EPOCA ${ORDINA_EPOCA})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack/cartelle.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack/generatori.cmake)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/pacchetti)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
include(CPack)
