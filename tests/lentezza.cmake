# La lentezza della macchina data alla configurazione: un intero da 1 a
# 100 che moltiplica il fattore delle attese di ogni strada, quello che le
# prove hanno nell'ambiente, e il loro limite di ctest.  Un altro valore, o
# il nome di prima con un valore che non e' quello di sempre, si rifiuta in
# una riga che dice perche'; il nome di prima, tolto dalla cache, non
# ferma la configurazione seguente.
# Uso: cmake -D MODULI=... -D CARTELLA=... -P lentezza.cmake
file(REMOVE_RECURSE ${CARTELLA})
file(WRITE ${CARTELLA}/sorgenti/CMakeLists.txt "
cmake_minimum_required(VERSION 3.25)
project(lentezza NONE)
list(APPEND CMAKE_MODULE_PATH ${MODULI})
include(attese)
enable_testing()
set(attese)
foreach(strada nativa ospite)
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
    COMMAND ${CMAKE_COMMAND} -S ${CARTELLA}/sorgenti -B ${CARTELLA}/${build} ${ARGN}
    RESULT_VARIABLE esito OUTPUT_QUIET ERROR_VARIABLE errore)
  string(REGEX REPLACE "[ \n]+" " " errore "${errore}")
  list(JOIN ARGN " " argomenti)
  set(argomenti "${argomenti}" PARENT_SCOPE)
  set(esito ${esito} PARENT_SCOPE)
  set(errore "${errore}" PARENT_SCOPE)
endfunction()

# Accettata: ogni strada ha il suo fattore per la lentezza, nell'ambiente e
# nel limite.
function(accettata build lentezza)
  configura(${build} ${ARGN})
  if(NOT esito EQUAL 0)
    message(FATAL_ERROR "${build} (${argomenti}): rifiutata: ${errore}")
  endif()
  math(EXPR ospite "10 * ${lentezza}")
  math(EXPR limite_nativa "300 * ${lentezza}")
  math(EXPR limite_ospite "3000 * ${lentezza}")
  set(atteso "nativa: ORDINA_FATTORE_ATTESE=${lentezza};ORDINA_PROVA=nativa, ${limite_nativa} s
ospite: ORDINA_FATTORE_ATTESE=${ospite};ORDINA_PROVA=ospite, ${limite_ospite} s
")
  file(READ ${CARTELLA}/${build}/attese.txt attese)
  if(NOT attese STREQUAL atteso)
    message(FATAL_ERROR "${build} (${argomenti}): attese\n${attese}invece di\n${atteso}")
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

accettata(senza 1)
accettata(tre 3 -D ORDINA_LENTEZZA=3)
accettata(cento 100 -D ORDINA_LENTEZZA=100)
foreach(valore 0 101 250 -1 2.5 tre "")
  rifiutata(rifiutata "ORDINA_LENTEZZA=${valore}: vuole un intero da 1 a 100"
            -D ORDINA_LENTEZZA=${valore})
endforeach()

rifiutata(vecchio "ORDINA_FATTORE_ATTESE=3: la lentezza della macchina ora si da' con -D ORDINA_LENTEZZA=3"
          -D ORDINA_FATTORE_ATTESE=3)
accettata(vecchio 1)
accettata(vecchio_uno 1 -D ORDINA_FATTORE_ATTESE=1)
file(STRINGS ${CARTELLA}/vecchio_uno/CMakeCache.txt rimasto REGEX "^ORDINA_FATTORE_ATTESE[:=]")
if(rimasto)
  message(FATAL_ERROR "vecchio_uno: il nome di prima resta nella cache: ${rimasto}")
endif()
