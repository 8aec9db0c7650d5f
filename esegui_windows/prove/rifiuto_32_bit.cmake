# se_esegue_32_bit.py su un caricatore che il kernel rifiuta, come farebbe
# con quello di Wine a 32 bit dove i programmi a 32 bit non si eseguono: la
# prova risulta saltata, con il motivo.  Altrimenti il comando gira e il suo
# stato passa intatto; un caricatore che non c'e' si dice in una riga.
# Alla configurazione, con lo stesso caricatore, la sonda da' il motivo del
# rifiuto; con uno accettato nessuno; una sonda che fallisce o non risponde
# lo dice in un avviso, senza fermarla.  E la configurazione non avvia
# Wine.
# Uso: cmake -D PYTHON=... -D SONDA=... -D MODULO=... -D CARTELLA=...
#        -P rifiuto_32_bit.cmake
file(MAKE_DIRECTORY ${CARTELLA})
set(rifiutato ${CARTELLA}/caricatore_rifiutato)
file(WRITE ${rifiutato} "non e' un programma\n")
file(CHMOD ${rifiutato} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

execute_process(COMMAND ${PYTHON} ${SONDA} ${rifiutato} false
  RESULT_VARIABLE esito OUTPUT_VARIABLE uscita)
if(NOT esito EQUAL 77 OR NOT uscita MATCHES "^saltata: .*: Exec format error\n$")
  message(FATAL_ERROR "caricatore rifiutato: stato ${esito}, uscita «${uscita}»")
endif()

execute_process(COMMAND ${PYTHON} ${SONDA} /bin/true sh -c "echo eseguito; exit 3"
  RESULT_VARIABLE esito OUTPUT_VARIABLE uscita)
if(NOT esito EQUAL 3 OR NOT uscita STREQUAL "eseguito\n")
  message(FATAL_ERROR "caricatore accettato: stato ${esito}, uscita «${uscita}»")
endif()

foreach(caricatore ${rifiutato} /bin/true)
  set(configurazione ${CARTELLA}/configurazione.cmake)
  file(WRITE ${configurazione} "include([[${MODULO}]])
rifiuta_32_bit(motivo [[${PYTHON}]] [[${SONDA}]] [[${caricatore}]])
message(\"\${motivo}\")\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -P ${configurazione}
    RESULT_VARIABLE esito ERROR_VARIABLE motivo)
  if(caricatore STREQUAL rifiutato)
    set(atteso "^questa macchina .*: Exec format error\n$")
  else()
    set(atteso "^\n$")
  endif()
  if(NOT esito EQUAL 0 OR NOT motivo MATCHES "${atteso}")
    message(FATAL_ERROR "configurazione con ${caricatore}: stato ${esito}, motivo «${motivo}»")
  endif()
endforeach()

# Vero se testo contiene tutti i frammenti dati, cosi' come sono.
function(contiene risultato testo)
  foreach(frammento ${ARGN})
    string(FIND "${testo}" "${frammento}" posizione)
    if(posizione EQUAL -1)
      set(${risultato} OFF PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${risultato} ON PARENT_SCOPE)
endfunction()

set(non_ce "${CARTELLA}/non-ce: No such file or directory")
execute_process(COMMAND ${PYTHON} ${SONDA} ${CARTELLA}/non-ce true
  RESULT_VARIABLE esito OUTPUT_VARIABLE uscita ERROR_VARIABLE errore)
string(REGEX MATCHALL "\n" righe "${errore}")
list(LENGTH righe righe)
contiene(detto "${errore}" "se_esegue_32_bit.py: ${non_ce}\n")
if(NOT esito EQUAL 1 OR NOT uscita STREQUAL "" OR NOT righe EQUAL 1 OR NOT detto)
  message(FATAL_ERROR "caricatore che non c'e': stato ${esito}, errore «${errore}»")
endif()

# Sonde che non rispondono, con un'attesa di un secondo: una che fallisce e
# una che non finisce; la configurazione va avanti, con l'avviso e senza
# motivo.  Il limite qui ferma solo una sonda senza attesa.
set(sonde_guaste
  "[[${PYTHON}]] [[${SONDA}]] [[${CARTELLA}/non-ce]]"
  "[[${PYTHON}]] -c [[__import__('time').sleep(20)]]")
set(avvisi "(1, attesa 1 s): ${SONDA}: ${non_ce}"
  "(Process terminated due to timeout, attesa 1 s)")
foreach(sonda avviso IN ZIP_LISTS sonde_guaste avvisi)
  set(configurazione ${CARTELLA}/configurazione.cmake)
  file(WRITE ${configurazione} "include([[${MODULO}]])
set(ORDINA_ATTESA_SONDA 1)
rifiuta_32_bit(motivo ${sonda})
message(\"motivo «\${motivo}»\")\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -P ${configurazione}
    RESULT_VARIABLE esito ERROR_VARIABLE uscita TIMEOUT 15)
  # CMake va a capo dove vuole, dentro gli avvisi.
  string(REGEX REPLACE "[ \n]+" " " uscita "${uscita}")
  string(REGEX REPLACE "[ \n]+" " " avviso "${avviso}")
  contiene(detto "${uscita}" "CMake Warning"
    "La sonda dei programmi a 32 bit non ha risposto ${avviso}" "motivo «»")
  if(NOT esito EQUAL 0 OR NOT detto)
    message(FATAL_ERROR "sonda guasta ${sonda}: stato ${esito}, uscita «${uscita}»")
  endif()
endforeach()

# La configurazione, con un Wine finto che segna ogni sua esecuzione, in un
# progetto che ha solo il modulo: Wine non si avvia.  La sonda viene prima
# della scelta della strada, la stessa per ognuna; qui ORDINA_OSPITE=MAI,
# perche' l'ospite chiesto preparerebbe il suo kernel.
set(progetto ${CARTELLA}/progetto)
set(segno ${CARTELLA}/wine_eseguito)
# Il collegamento alle sorgenti si toglie da solo, prima della cartella.
file(REMOVE ${progetto}/esegui_windows)
file(REMOVE_RECURSE ${progetto} ${segno})
file(MAKE_DIRECTORY ${progetto}/wine)
cmake_path(GET SONDA PARENT_PATH esegui_windows)
cmake_path(GET esegui_windows PARENT_PATH esegui_windows)
file(CREATE_LINK ${esegui_windows} ${progetto}/esegui_windows SYMBOLIC)
foreach(programma wine wine64 wineserver)
  file(WRITE ${progetto}/wine/${programma} "#!/bin/sh\necho \"$0 $*\" >>'${segno}'\n")
  file(CHMOD ${progetto}/wine/${programma} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()
cmake_path(GET MODULO PARENT_PATH moduli)
file(WRITE ${progetto}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(sonda NONE)
set(bit 32)
set(Python3_EXECUTABLE [[${PYTHON}]])
include([[${moduli}/attese.cmake]])
include([[${MODULO}]])\n")
execute_process(COMMAND ${CMAKE_COMMAND} -G Ninja -S ${progetto} -B ${progetto}/build
    -D ORDINA_CARTELLA_WINE=${progetto}/wine -D ORDINA_OSPITE=MAI
  RESULT_VARIABLE esito OUTPUT_VARIABLE uscita ERROR_VARIABLE uscita TIMEOUT 60)
if(EXISTS ${segno})
  file(READ ${segno} eseguito)
  message(FATAL_ERROR "la configurazione ha avviato Wine: ${eseguito}")
endif()
if(NOT esito EQUAL 0)
  message(FATAL_ERROR "configurazione con un Wine finto: stato ${esito}\n${uscita}")
endif()
