# Installa la build in una cartella vuota e controlla che ci siano il
# programma, identico a quello costruito, la pagina di manuale compressa e i
# documenti; poi fa i pacchetti, che installano anche loro, e la toglie come
# dice doc/SVILUPPO.md: con l'elenco dell'installazione, che deve nominare
# solo i suoi file, non quelli dei pacchetti.
# Uso: cmake -D BUILD=... -D PROGRAMMA=... [-D EMULATORE=...]
#        -D DESTINAZIONE=... -P installazione.cmake
file(REMOVE_RECURSE ${DESTINAZIONE})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${DESTINAZIONE}
  RESULT_VARIABLE esito)
if(NOT esito EQUAL 0)
  message(FATAL_ERROR "cmake --install non riuscito: ${esito}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
    ${PROGRAMMA} ${DESTINAZIONE}/bin/ordina
  RESULT_VARIABLE diverso)
if(diverso)
  message(FATAL_ERROR "bin/ordina manca o non e' il programma costruito")
endif()
execute_process(COMMAND ${EMULATORE} ${DESTINAZIONE}/bin/ordina INPUT_FILE /dev/null
  RESULT_VARIABLE esito OUTPUT_VARIABLE uscita)
if(NOT esito EQUAL 0 OR NOT uscita MATCHES "\nVettore ordinato\n")
  message(FATAL_ERROR "bin/ordina non parte: ${esito}\n${uscita}")
endif()

execute_process(COMMAND gzip -dc ${DESTINAZIONE}/share/man/man1/ordina.1.gz
  RESULT_VARIABLE esito OUTPUT_VARIABLE pagina)
if(NOT esito EQUAL 0 OR NOT pagina MATCHES "^\\.TH ORDINA 1 ")
  message(FATAL_ERROR "share/man/man1/ordina.1.gz non e' la pagina di manuale")
endif()
foreach(documento copyright changelog.gz)
  if(NOT EXISTS ${DESTINAZIONE}/share/doc/ordina/${documento})
    message(FATAL_ERROR "manca share/doc/ordina/${documento}")
  endif()
endforeach()

# I pacchetti, in una cartella della prova, come li fa il preset.
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} --config ${BUILD}/CPackConfig.cmake
    -B ${DESTINAZIONE}-pacchetti
  RESULT_VARIABLE esito OUTPUT_QUIET)
file(REMOVE_RECURSE ${DESTINAZIONE}-pacchetti)
if(NOT esito EQUAL 0)
  message(FATAL_ERROR "cpack non riuscito: ${esito}")
endif()

file(STRINGS ${BUILD}/installati.txt installati)
foreach(file IN LISTS installati)
  string(FIND "${file}" "${DESTINAZIONE}/" inizio)
  if(NOT inizio EQUAL 0)
    message(FATAL_ERROR "installati.txt nomina ${file}, fuori da ${DESTINAZIONE}")
  endif()
endforeach()
execute_process(COMMAND sh -c [[xargs -d '\n' rm -v < "$0"]] ${BUILD}/installati.txt
  RESULT_VARIABLE esito OUTPUT_QUIET)
file(GLOB_RECURSE rimasti ${DESTINAZIONE}/*)
if(NOT esito EQUAL 0 OR rimasti OR NOT installati)
  message(FATAL_ERROR "tolta l'installazione (stato ${esito}), restano: ${rimasti}")
endif()
