# Le prove della build Windows girano sotto Wine, senza nessuno davanti:
# un prefisso usa e getta nella cartella di build, niente finestre di Mono o
# Gecko, niente messaggi di debug.  Il prefisso e' a 64 bit, avviato da
# wine64, ed esegue anche i programmi a 32 bit con il caricatore wine.
#
# Ogni comando che esegue il programma comincia con ORDINA_LANCIO: nulla
# dove il programma gira qui, una sonda che salta la prova dicendo perche'
# dove non puo' girare, o l'esecuzione nel sistema ospite (tests/ospite.py)
# dove il kernel rifiuta i programmi a 32 bit.  Le prove si registrano
# sempre: un Wine che manca non fa passare nulla in silenzio.
set(ORDINA_AMBIENTE_WINE
  WINEPREFIX=${CMAKE_BINARY_DIR}/wine
  WINEDEBUG=-all
  "WINEDLLOVERRIDES=mscoree,mshtml=")

option(ORDINA_OSPITE "Le prove a 32 bit in un sistema ospite, dove il kernel le rifiuta" ON)

# Un motivo per saltare le prove, detto una volta qui e da ognuna.
macro(salta_prove motivo comando_apt)
  message(WARNING "${motivo}\nLe prove che eseguono il programma "
    "risulteranno saltate, con questo motivo.${comando_apt}")
  set(ORDINA_LANCIO sh -c [[echo "saltata: $0" && exit 77]] "${motivo}")
  set(saltate ON)
endmacro()

set(mancano)
set(pacchetti)
if(NOT ORDINA_WINE)
  list(APPEND mancano ${ORDINA_NOME_WINE})
  list(APPEND pacchetti ${ORDINA_PACCHETTO_WINE})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORDINA_CARTELLA_WINE}/${ORDINA_NOME_WINE})
endif()
find_program(ORDINA_WINE64 wine64 PATHS ${ORDINA_CARTELLA_WINE} NO_DEFAULT_PATH)
find_program(ORDINA_WINESERVER wineserver PATHS ${ORDINA_CARTELLA_WINE} NO_DEFAULT_PATH)
if(NOT ORDINA_WINE64 OR NOT ORDINA_WINESERVER)
  list(APPEND mancano wine64)
  list(APPEND pacchetti wine64)
endif()
list(REMOVE_DUPLICATES mancano)
list(REMOVE_DUPLICATES pacchetti)

set(ORDINA_LANCIO)
set(ospite OFF)
set(saltate OFF)
set(rifiuto)
if(larghezza_windows EQUAL 32)
  # Senza il caricatore la sonda prova un suo programma i386: dove il
  # kernel rifiuta i programmi a 32 bit, Wine di qui non servirebbe.
  if(ORDINA_WINE)
    set(caricatore ${ORDINA_WINE})
  else()
    set(caricatore -)
  endif()
  set(ORDINA_SONDA_32_BIT ${Python3_EXECUTABLE}
      ${PROJECT_SOURCE_DIR}/tests/se_esegue_32_bit.py ${caricatore})
  include(sonda_32_bit)
  rifiuta_32_bit(rifiuto ${ORDINA_SONDA_32_BIT})
  if(ORDINA_WINE)
    set(ORDINA_LANCIO ${ORDINA_SONDA_32_BIT})
  endif()
endif()

if(rifiuto)
  # Dentro l'ospite, Debian amd64 con il suo kernel, c'e' tutto Wine: qui
  # servono solo gli strumenti per farlo e avviarlo.
  set(mancano)
  set(pacchetti)
  set(programmi_ospite qemu-system-x86_64 mmdebstrap genext2fs resize2fs newuidmap)
  set(pacchetti_ospite qemu-system-x86 mmdebstrap genext2fs e2fsprogs uidmap)
  foreach(programma pacchetto IN ZIP_LISTS programmi_ospite pacchetti_ospite)
    find_program(ORDINA_${programma} ${programma} HINTS /usr/sbin /sbin)
    if(NOT ORDINA_${programma})
      list(APPEND mancano ${programma})
      list(APPEND pacchetti ${pacchetto})
    endif()
  endforeach()
  if(NOT ORDINA_OSPITE)
    salta_prove("${rifiuto}, e il sistema ospite e' spento (ORDINA_OSPITE)" "")
  elseif(mancano)
    list(JOIN mancano ", " mancano)
    comando_apt(comando ${pacchetti})
    salta_prove("${rifiuto}; le eseguirebbe un sistema ospite emulato, a cui mancano ${mancano}"
      "  Si installano con:\n  ${comando}")
  else()
    set(ospite ON)
    set(cartella_ospite ${CMAKE_BINARY_DIR}/ospite)
    set(ORDINA_LANCIO ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/ospite.py
        esegui ${cartella_ospite})
    message(STATUS "${rifiuto}: le prove del programma a 32 bit girano in un "
      "sistema ospite sotto qemu-system-x86_64 (tests/ospite.py)")
  endif()
elseif(mancano)
  list(JOIN mancano ", " mancano)
  list(JOIN pacchetti ", " elenco)
  comando_apt(comando ${pacchetti})
  salta_prove("Manca Wine: ${mancano} (${elenco})" "  Si installa con:\n  ${comando}")
endif()

function(ambiente_wine)
  set_tests_properties(${ARGN} PROPERTIES
    ENVIRONMENT "${ORDINA_AMBIENTE_WINE}"
    ENVIRONMENT_MODIFICATION DISPLAY=unset:)
endfunction()

if(ospite)
  # L'immagine dell'ospite si fa costruendo, dove chi costruisce vede le
  # sue fasi mentre avanzano; se manca ancora, la fa ospite_avvio.
  add_custom_target(ospite_immagine ALL
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/ospite.py immagine
    USES_TERMINAL VERBATIM)
  # L'ospite si avvia prima delle prove e si ferma dopo; se ctest finisce
  # prima, comunque finisca, si ferma da se'.
  add_test(NAME ospite_avvio
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/ospite.py
            avvia ${cartella_ospite} ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  add_test(NAME ospite_arresto
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/ospite.py
            arresta ${cartella_ospite})
  set_tests_properties(ospite_avvio PROPERTIES FIXTURES_SETUP wine TIMEOUT 3600)
  # Un ospite a se' il cui agente muore: nessuno resta ad aspettare.
  add_test(NAME ospite_guasto
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/ospite_guasto.py
            ${CMAKE_BINARY_DIR}/ospite_guasto ${PROJECT_SOURCE_DIR})
  set_tests_properties(ospite_guasto PROPERTIES TIMEOUT 1200)
  set_tests_properties(ospite_arresto PROPERTIES FIXTURES_CLEANUP wine)
elseif(NOT saltate)
  # Il primo avvio lascia servizi in sottofondo: se ereditassero i flussi di
  # ctest, ctest li aspetterebbe per sempre.  Un wineserver persistente evita
  # che ogni prova paghi l'avvio di Wine; va avviato prima di wineboot, che
  # altrimenti ne avvia uno suo a tempo.  Se uno e' gia' attivo su questo
  # prefisso, va bene quello.
  add_test(NAME wine_avvio
    COMMAND sh -c [[
      mkdir -p "$WINEPREFIX" &&
      { "$1" -p || true; } </dev/null >/dev/null 2>&1 &&
      "$0" wineboot </dev/null >/dev/null 2>&1
    ]] ${ORDINA_WINE64} ${ORDINA_WINESERVER})
  add_test(NAME wine_arresto COMMAND ${ORDINA_WINESERVER} -k)
  set_tests_properties(wine_avvio PROPERTIES FIXTURES_SETUP wine)
  set_tests_properties(wine_arresto PROPERTIES FIXTURES_CLEANUP wine)
  ambiente_wine(wine_avvio wine_arresto)
endif()

function(prove_sotto_wine)
  ambiente_wine(${ARGN})
  set_tests_properties(${ARGN} PROPERTIES FIXTURES_REQUIRED wine
    SKIP_RETURN_CODE 77)
  if(ospite)
    # Nell'ospite emulato, con la macchina carica, un'esecuzione e' fino a
    # quattro volte piu' lenta che a riposo, e ancora di piu' oltre: i
    # limiti, e le misure da cui vengono, in doc/SVILUPPO.md.
    set_tests_properties(${ARGN} PROPERTIES TIMEOUT 1800)
  endif()
endfunction()
