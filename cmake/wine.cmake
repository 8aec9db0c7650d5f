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

find_program(ORDINA_WINE64 wine64 PATHS ${ORDINA_CARTELLA_WINE} NO_DEFAULT_PATH)
find_program(ORDINA_WINESERVER wineserver PATHS ${ORDINA_CARTELLA_WINE} NO_DEFAULT_PATH)
set(mancano)
if(NOT ORDINA_WINE)
  list(APPEND mancano "${ORDINA_NOME_WINE} (pacchetto ${ORDINA_PACCHETTO_WINE})")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORDINA_CARTELLA_WINE}/${ORDINA_NOME_WINE})
endif()
if(NOT ORDINA_WINE64 OR NOT ORDINA_WINESERVER)
  list(APPEND mancano "wine64 (pacchetto wine64)")
endif()
list(REMOVE_DUPLICATES mancano)

set(ORDINA_LANCIO)
set(ospite OFF)
if(larghezza_windows EQUAL 32 AND ORDINA_WINE)
  set(ORDINA_SONDA_32_BIT ${Python3_EXECUTABLE}
      ${PROJECT_SOURCE_DIR}/tests/se_esegue_32_bit.py ${CMAKE_CROSSCOMPILING_EMULATOR})
  include(sonda_32_bit)
  rifiuta_32_bit(rifiuto ${ORDINA_SONDA_32_BIT})
  set(ORDINA_LANCIO ${ORDINA_SONDA_32_BIT})
  if(rifiuto)
    # Dentro l'ospite, Debian amd64 con il suo kernel, c'e' tutto Wine: qui
    # servono solo gli strumenti per farlo e avviarlo.
    find_program(ORDINA_QEMU_SISTEMA qemu-system-x86_64)
    find_program(ORDINA_DEBOOTSTRAP debootstrap HINTS /usr/sbin /sbin)
    find_program(ORDINA_MKE2FS mke2fs HINTS /usr/sbin /sbin)
    if(ORDINA_QEMU_SISTEMA AND ORDINA_DEBOOTSTRAP AND ORDINA_MKE2FS)
      set(ospite ON)
      set(mancano)
      set(cartella_ospite ${CMAKE_BINARY_DIR}/ospite)
      set(ORDINA_LANCIO ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/ospite.py
          esegui ${cartella_ospite})
      message(STATUS "${rifiuto}: le prove del programma a 32 bit girano in un "
        "sistema ospite sotto qemu-system-x86_64 (tests/ospite.py)")
    else()
      message(WARNING "${rifiuto}\n"
        "Le prove che eseguono il programma a 32 bit, quello che si "
        "distribuisce, risulteranno saltate: le eseguirebbe un sistema "
        "ospite emulato, con i pacchetti qemu-system-x86, debootstrap ed "
        "e2fsprogs.  La build windows-x64 esegue le stesse prove sul "
        "programma a 64 bit, anche su questa macchina.")
    endif()
  endif()
endif()
if(mancano)
  list(JOIN mancano ", " mancano)
  set(motivo "Manca Wine: ${mancano}")
  message(WARNING "${motivo}: le prove che eseguono il programma "
    "risulteranno saltate, con questo motivo.")
  set(ORDINA_LANCIO sh -c [[echo "saltata: $0" && exit 77]] "${motivo}")
endif()

function(ambiente_wine)
  set_tests_properties(${ARGN} PROPERTIES
    ENVIRONMENT "${ORDINA_AMBIENTE_WINE}"
    ENVIRONMENT_MODIFICATION DISPLAY=unset:)
endfunction()

if(ospite)
  # L'ospite si avvia, e la prima volta si fa l'immagine (qualche minuto),
  # prima delle prove, e si ferma dopo; se ctest finisce prima, comunque
  # finisca, si ferma da se'.
  add_test(NAME ospite_avvio
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/ospite.py
            avvia ${cartella_ospite} ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  add_test(NAME ospite_arresto
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/ospite.py
            arresta ${cartella_ospite})
  set_tests_properties(ospite_avvio PROPERTIES FIXTURES_SETUP wine TIMEOUT 3600)
  set_tests_properties(ospite_arresto PROPERTIES FIXTURES_CLEANUP wine)
elseif(NOT mancano)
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
    # Nell'ospite emulato, con la macchina carica, un'esecuzione puo' essere
    # da quattro a sei volte piu' lenta che a riposo.
    set_tests_properties(${ARGN} PROPERTIES TIMEOUT 1200)
  endif()
endfunction()
