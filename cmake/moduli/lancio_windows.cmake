# Come girano le prove di un programma per Windows: sotto il Wine di questa
# macchina, con un prefisso nella build che la prova wine_avvio fa e accende
# e wine_arresto spegne.  Dove Wine manca, o dove il kernel non esegue il
# suo caricatore a 32 bit, le prove che eseguono il programma ci sono ma
# risultano saltate, con il motivo; le altre girano.
# Vuole bit, la larghezza del programma, e il python3 delle prove.  Ne
# escono CMAKE_CROSSCOMPILING_EMULATOR, il caricatore di Wine,
# ORDINA_LANCIO, davanti al comando di ogni prova che esegue il programma
# (vuoto se gira), ORDINA_WINE_INSTALLATO, vero se non manca nessun
# caricatore, e prove_windows(PROVA...), che segna quelle prove.
# Nella cache resta ORDINA_SENZA_32_BIT, il motivo per cui il kernel rifiuta
# il caricatore, vuoto se lo esegue: il rilascio lo legge.

# L'ambiente di Wine delle prove: il prefisso nella build, niente finestre
# di Mono o Gecko, niente messaggi di debug.
function(ambiente_wine)
  set_tests_properties(${ARGN} PROPERTIES
    ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wine;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml="
    ENVIRONMENT_MODIFICATION DISPLAY=unset: RESOURCE_LOCK wine)
endfunction()

# Le prove che eseguono un programma per Windows: dopo l'avvio di Wine, una
# alla volta sull'unico wineserver, e saltate, non fallite, dove non possono
# girare.  Quelle saltate perche' il kernel rifiuta il caricatore hanno
# l'etichetta senza_32_bit, le altre saltata: il rilascio le distingue.
function(prove_windows)
  ambiente_wine(${ARGN})
  set_tests_properties(${ARGN} PROPERTIES FIXTURES_REQUIRED wine SKIP_RETURN_CODE 77)
  if(NOT ORDINA_WINE_INSTALLATO)
    set_tests_properties(${ARGN} PROPERTIES LABELS saltata)
  elseif(ORDINA_SENZA_32_BIT)
    set_tests_properties(${ARGN} PROPERTIES LABELS senza_32_bit)
  endif()
endfunction()

block(SCOPE_FOR VARIABLES PROPAGATE ORDINA_LANCIO CMAKE_CROSSCOMPILING_EMULATOR
  ORDINA_WINE_INSTALLATO)
if(bit EQUAL 32)
  set(nome_wine wine)
  set(prerequisito_wine wine32:i386)
  set(altro_wine wine64)
else()
  set(nome_wine wine64)
  set(prerequisito_wine wine64)
  set(altro_wine wine)
endif()

# Il caricatore della larghezza del programma, cercato solo dove lo mette
# Debian: /usr/bin/wine, se c'e', e' un altro programma, che sceglie da se'.
set(ORDINA_CARTELLA_WINE /usr/lib/wine CACHE PATH "Dove sono i caricatori di Wine")
find_program(ORDINA_WINE ${nome_wine} PATHS ${ORDINA_CARTELLA_WINE} NO_DEFAULT_PATH)
find_program(ORDINA_WINE64 wine64 PATHS ${ORDINA_CARTELLA_WINE} NO_DEFAULT_PATH)
find_program(ORDINA_WINESERVER wineserver PATHS ${ORDINA_CARTELLA_WINE} NO_DEFAULT_PATH)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ORDINA_CARTELLA_WINE}/${nome_wine})

# Un motivo per saltare le prove che eseguono il programma, detto qui e da
# ognuna.  Passa da un file: nessun suo carattere, punto e virgola
# compreso, puo' spezzarlo nella lista del comando.
set(file_motivo ${CMAKE_BINARY_DIR}/prove_saltate.txt)
set(ORDINA_LANCIO)
set(motivo)
set(senza_32_bit)
set(mancano)
set(da_installare)
if(NOT ORDINA_WINE)
  list(APPEND mancano ${nome_wine})
  list(APPEND da_installare ${prerequisito_wine})
endif()
if(NOT ORDINA_WINE64 OR NOT ORDINA_WINESERVER)
  list(APPEND mancano wine64)
  list(APPEND da_installare wine64)
endif()
set(ORDINA_WINE_INSTALLATO ON)
if(mancano)
  set(ORDINA_WINE_INSTALLATO OFF)
  list(REMOVE_DUPLICATES mancano)
  list(REMOVE_DUPLICATES da_installare)
  list(JOIN mancano ", " mancano)
  list(JOIN da_installare ", " elenco)
  comando_apt(comando ${da_installare})
  set(motivo "Manca Wine: ${mancano} (${elenco})\n  Si installa con:\n  ${comando}")
  message(WARNING "${motivo}\nLe prove che eseguono il programma "
    "risulteranno saltate, con questo motivo.")
elseif(bit EQUAL 32)
  # Il caricatore a 32 bit, avviato come lo avvieranno le prove.
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/windows/sonda_wine.py ${ORDINA_WINE}
    RESULT_VARIABLE esito OUTPUT_VARIABLE senza_32_bit ERROR_VARIABLE errore
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(esito EQUAL 77)
    set(motivo "${senza_32_bit}; le stesse prove girano qui con il preset windows-x64")
    message(STATUS "${motivo}")
  else()
    set(senza_32_bit)
    if(NOT esito EQUAL 0)
      message(WARNING "Il caricatore di Wine non risponde: ${errore}")
    endif()
  endif()
endif()
set(ORDINA_SENZA_32_BIT "${senza_32_bit}" CACHE INTERNAL
  "Perche' il kernel non esegue il caricatore di Wine a 32 bit")

if(motivo)
  file(WRITE ${file_motivo} "${motivo}\n")
  set(ORDINA_LANCIO sh -c [[printf 'saltata: ' && cat "$0" && exit 77]] ${file_motivo})
else()
  file(REMOVE ${file_motivo})
  add_test(NAME wine_avvio
    COMMAND ${PROJECT_SOURCE_DIR}/tests/windows/avvio_wine.sh ${ORDINA_CARTELLA_WINE})
  add_test(NAME wine_arresto COMMAND ${ORDINA_WINESERVER} -k)
  set_tests_properties(wine_avvio PROPERTIES FIXTURES_SETUP wine)
  set_tests_properties(wine_arresto PROPERTIES FIXTURES_CLEANUP wine)
  ambiente_wine(wine_avvio wine_arresto)
endif()

# Wine senza l'altro caricatore: la configurazione avvisa con il suo
# pacchetto, e le prove risultano saltate con quel motivo.  La prova fa il
# suo Wine a meta' con quello di qui: dove manca, manca anche lei.
if(ORDINA_WINE_INSTALLATO)
  add_test(NAME wine_a_meta
    COMMAND ${CMAKE_COMMAND} -D SORGENTI=${PROJECT_SOURCE_DIR}
            -D TOOLCHAIN=${CMAKE_TOOLCHAIN_FILE} -D WINE=${ORDINA_CARTELLA_WINE}
            -D ALTRO_WINE=${altro_wine} -D PREREQUISITO_WINE=${prerequisito_wine}
            -D CARTELLA=${CMAKE_CURRENT_BINARY_DIR}/wine_a_meta
            -P ${PROJECT_SOURCE_DIR}/tests/requisiti_mancanti.cmake)
endif()
endblock()
