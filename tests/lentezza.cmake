# La lentezza della macchina data alla configurazione: un intero da 1 a
# 100 che moltiplica il fattore delle attese di ogni strada, quello che le
# prove hanno nell'ambiente, e il loro limite di ctest.  Un altro valore si
# rifiuta dicendo perche'.  Il nome di prima, ORDINA_FATTORE_ATTESE, vale
# ancora con un avviso e passa al nome nuovo, anche in una build gia'
# configurata; con 1, il valore di sempre, non cambia nulla.
# Uso: cmake -D MODULI=... -D CARTELLA=... -P lentezza.cmake
file(REMOVE_RECURSE ${CARTELLA}/sorgenti ${CARTELLA}/build)
file(WRITE ${CARTELLA}/sorgenti/CMakeLists.txt "
cmake_minimum_required(VERSION 3.25)
project(lentezza NONE)
list(APPEND CMAKE_MODULE_PATH [[${MODULI}]])
include(attese)
enable_testing()
set(attese)
foreach(strada nativa wine nessuna qemu-user ospite)
  add_test(NAME \${strada} COMMAND true)
  attese_delle_prove(\${strada} \${strada})
  get_test_property(\${strada} ENVIRONMENT ambiente)
  get_test_property(\${strada} TIMEOUT limite)
  string(APPEND attese \"\${strada}: \${ambiente}, \${limite} s\\n\")
endforeach()
file(WRITE \${CMAKE_BINARY_DIR}/attese.txt \"\${attese}\")
")

function(configura build)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${CARTELLA}/sorgenti -B ${CARTELLA}/build/${build} ${ARGN}
    RESULT_VARIABLE esito OUTPUT_QUIET ERROR_VARIABLE errore)
  string(REGEX REPLACE "[ \n]+" " " errore "${errore}")
  list(JOIN ARGN " " argomenti)
  set(argomenti "${argomenti}" PARENT_SCOPE)
  set(esito ${esito} PARENT_SCOPE)
  set(errore "${errore}" PARENT_SCOPE)
endfunction()

# Accettata: ogni strada ha il suo fattore per la lentezza, nell'ambiente
# e nel limite; l'avviso, se c'e', va in errore.
function(accettata build lentezza)
  configura(${build} ${ARGN})
  set(errore "${errore}" PARENT_SCOPE)
  if(NOT esito EQUAL 0)
    message(FATAL_ERROR "${build} (${argomenti}): rifiutata: ${errore}")
  endif()
  set(atteso)
  set(strade nativa wine nessuna qemu-user ospite)
  set(fattori 1 1 1 3 10)
  foreach(strada fattore IN ZIP_LISTS strade fattori)
    math(EXPR fattore "${fattore} * ${lentezza}")
    math(EXPR limite "300 * ${fattore}")
    string(APPEND atteso "${strada}: ORDINA_FATTORE_ATTESE=${fattore};ORDINA_PROVA=${strada}, ${limite} s\n")
  endforeach()
  file(READ ${CARTELLA}/build/${build}/attese.txt attese)
  if(NOT attese STREQUAL atteso)
    message(FATAL_ERROR "${build} (${argomenti}): attese\n${attese}invece di\n${atteso}")
  endif()
  file(STRINGS ${CARTELLA}/build/${build}/CMakeCache.txt vecchio REGEX "^ORDINA_FATTORE_ATTESE[:=]")
  if(vecchio)
    message(FATAL_ERROR "${build} (${argomenti}): il nome di prima resta nella cache: ${vecchio}")
  endif()
endfunction()

# Rifiutata con il motivo.
function(rifiutata build motivo)
  configura(${build} ${ARGN})
  string(FIND "${errore}" "${motivo}" posizione)
  if(esito EQUAL 0 OR posizione EQUAL -1)
    message(FATAL_ERROR "${build} (${argomenti}): stato ${esito}, «${errore}» senza «${motivo}»")
  endif()
endfunction()

function(avvisa build avviso)
  string(FIND "${errore}" "${avviso}" posizione)
  if(posizione EQUAL -1)
    message(FATAL_ERROR "${build}: «${errore}» senza l'avviso «${avviso}»")
  endif()
endfunction()

accettata(senza 1)
accettata(tre 3 -D ORDINA_LENTEZZA=3)
accettata(cento 100 -D ORDINA_LENTEZZA=100)
foreach(valore 0 101 250 -1 2.5 tre "")
  rifiutata(rifiutata "ORDINA_LENTEZZA=${valore}: vuole un intero da 1 a 100"
            -D ORDINA_LENTEZZA=${valore})
endforeach()

# Il nome di prima: in una build nuova, poi di nuovo senza dirlo.
set(avviso "ORDINA_FATTORE_ATTESE ora si chiama ORDINA_LENTEZZA: questa build ha ORDINA_LENTEZZA=7")
accettata(vecchio 7 -D ORDINA_FATTORE_ATTESE=7)
avvisa(vecchio "${avviso}")
accettata(vecchio 7)
# In una build gia' configurata con il nome nuovo: 1 non cambia nulla, 5
# passa.
accettata(vecchio 7 -D ORDINA_FATTORE_ATTESE=1)
accettata(vecchio 5 -D ORDINA_FATTORE_ATTESE=5)
# Un valore sbagliato passa anche lui, e si rifiuta con il nome nuovo.
rifiutata(vecchio_sbagliato "ORDINA_LENTEZZA=0: vuole un intero da 1 a 100"
          -D ORDINA_FATTORE_ATTESE=0)
