# Il rilascio di windows-x86, in una copia delle sorgenti, dove manca il
# caricatore di Wine a 32 bit e il sistema ospite e' spento: le prove che
# eseguono il programma risultano saltate, e il rilascio si ferma nominando
# il preset, le prove e il motivo, senza lasciare nulla in build/rilascio,
# nemmeno un rilascio di prima.
# Uso: cmake -D SORGENTI=... -D CARTELLA=... -P rilascio_non_provato.cmake
file(REMOVE_RECURSE ${CARTELLA})
set(copia ${CARTELLA}/sorgenti)
file(COPY ${SORGENTI}/ DESTINATION ${copia}
  PATTERN .git EXCLUDE PATTERN build EXCLUDE)
file(WRITE ${copia}/build/rilascio/SHA256SUMS "di un rilascio di prima\n")

# Wine senza il caricatore a 32 bit: solo wine64 e wineserver.
set(wine ${CARTELLA}/wine)
file(MAKE_DIRECTORY ${wine})
foreach(programma wine64 wineserver)
  file(CREATE_LINK /usr/lib/wine/${programma} ${wine}/${programma} SYMBOLIC)
endforeach()
set(ENV{SOURCE_DATE_EPOCH} 1)
execute_process(COMMAND ${CMAKE_COMMAND} --preset windows-x86
    -D ORDINA_CARTELLA_WINE=${wine} -D ORDINA_OSPITE=OFF
  WORKING_DIRECTORY ${copia} RESULT_VARIABLE esito OUTPUT_QUIET ERROR_QUIET)
if(NOT esito EQUAL 0)
  message(FATAL_ERROR "configurazione con Wine a meta': stato ${esito}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -D PRESET=windows-x86
    -P ${copia}/cmake/script/rilascio.cmake
  WORKING_DIRECTORY ${copia}
  RESULT_VARIABLE esito OUTPUT_VARIABLE uscita ERROR_VARIABLE errore)
string(REGEX REPLACE "[ \n]+" " " errore "${errore}")
# Il motivo dipende dalla macchina: Wine che manca, o il kernel che
# rifiuta i programmi a 32 bit e l'ospite spento.
if(esito EQUAL 0 OR NOT errore MATCHES
    "Rilascio fermato, .*: windows-x86: [0-9]+ prove non eseguite.* dialogo_tubi: (Manca Wine: wine \\(wine32:i386\\)|questa macchina non esegue programmi a 32 bit: .*ORDINA_OSPITE)")
  message(FATAL_ERROR "atteso il rilascio fermato, con il preset, le prove e il motivo; "
    "stato ${esito}:\n${errore}")
endif()
if(EXISTS ${copia}/build/rilascio)
  file(GLOB_RECURSE rimasti ${copia}/build/rilascio/*)
  message(FATAL_ERROR "il rilascio fermato lascia build/rilascio: ${rimasti}")
endif()
