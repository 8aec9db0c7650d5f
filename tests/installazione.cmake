# Installa la build in una cartella vuota e controlla che ci siano il
# programma, identico a quello costruito, la pagina di manuale compressa e i
# documenti; poi fa i pacchetti, che installano anche loro, e la toglie come
# dice doc/SVILUPPO.md: con l'elenco dell'installazione, che deve nominare
# solo i suoi file, non quelli dei pacchetti.  L'elenco della prova e' suo:
# quello che chi usa la build ha scritto installando, e che gli serve per
# togliere, resta com'era.
# Uso: cmake -D BUILD=... -D PROGRAMMA=... [-D EMULATORE=...]
#        -D DESTINAZIONE=... -P installazione.cmake
file(REMOVE_RECURSE ${DESTINAZIONE} ${DESTINAZIONE}-installati.txt)
set(elenco ${DESTINAZIONE}-installati.txt)
set(elenco_utente ${BUILD}/installati.txt)
set(prima "(nessun elenco)")
if(EXISTS ${elenco_utente})
  file(READ ${elenco_utente} prima)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env ORDINA_ELENCO_INSTALLATI=${elenco}
    ${CMAKE_COMMAND} --install ${BUILD} --prefix ${DESTINAZIONE}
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

set(dopo "(nessun elenco)")
if(EXISTS ${elenco_utente})
  file(READ ${elenco_utente} dopo)
endif()
if(NOT dopo STREQUAL prima)
  message(FATAL_ERROR "la prova ha riscritto ${elenco_utente}, l'elenco di chi ha installato")
endif()

file(STRINGS ${elenco} installati)
foreach(file IN LISTS installati)
  string(FIND "${file}" "${DESTINAZIONE}/" inizio)
  if(NOT inizio EQUAL 0)
    message(FATAL_ERROR "${elenco} nomina ${file}, fuori da ${DESTINAZIONE}")
  endif()
endforeach()
execute_process(COMMAND sh -c [[xargs -d '\n' rm -v < "$0"]] ${elenco}
  RESULT_VARIABLE esito OUTPUT_QUIET)
file(GLOB_RECURSE rimasti ${DESTINAZIONE}/*)
if(NOT esito EQUAL 0 OR rimasti OR NOT installati)
  message(FATAL_ERROR "tolta l'installazione (stato ${esito}), restano: ${rimasti}")
endif()
