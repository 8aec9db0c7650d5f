# La lentezza della macchina data alla configurazione: un intero da 1 a
# 100 che moltiplica il fattore delle attese di ogni strada, quello che le
# prove hanno nell'ambiente, e il loro limite di ctest.  Un altro valore si
# rifiuta dicendo perche'.  Il nome di prima, ORDINA_FATTORE_ATTESE, si
# rifiuta finche' resta nella cache, dicendo come passare al nome nuovo;
# solo 1 rimasto nella cache di una build di prima se ne va da se'.  Una
# cache di prima si fa con -C, come la scriveva allora attese.cmake.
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
# e nel limite, e il nome di prima non e' nella cache.
function(accettata build lentezza)
  configura(${build} ${ARGN})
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

accettata(senza 1)
accettata(tre 3 -D ORDINA_LENTEZZA=3)
accettata(cento 100 -D ORDINA_LENTEZZA=100)
foreach(valore 0 101 250 -1 2.5 tre "")
  rifiutata(rifiutata "ORDINA_LENTEZZA=${valore}: vuole un intero da 1 a 100"
            -D ORDINA_LENTEZZA=${valore})
endforeach()

# Il nome di prima, dato ora: rifiutato con il modo di passare al nome
# nuovo, anche con 1, e ancora alla configurazione seguente; poi come dice.
foreach(valore 7 1)
  set(motivo "ORDINA_FATTORE_ATTESE=${valore}: la variabile di cache ora si chiama ORDINA_LENTEZZA: -U ORDINA_FATTORE_ATTESE -D ORDINA_LENTEZZA=${valore}")
  rifiutata(vecchio_${valore} "${motivo}" -D ORDINA_FATTORE_ATTESE=${valore})
  rifiutata(vecchio_${valore} "${motivo}")
  accettata(vecchio_${valore} ${valore} -U ORDINA_FATTORE_ATTESE -D ORDINA_LENTEZZA=${valore})
endforeach()
# Anche dato ora con il suo tipo, che una build di prima gli dava.
rifiutata(vecchio_tipo "ORDINA_FATTORE_ATTESE=1: la variabile di cache ora si chiama ORDINA_LENTEZZA"
          -D ORDINA_FATTORE_ATTESE:STRING=1)
# Rimasto nella cache di una build di prima, come lo scriveva allora
# cmake/moduli/attese.cmake: 1 se ne va da se', anche accanto a una
# lentezza data ora; un altro valore si rifiuta.
foreach(valore 1 3)
  file(WRITE ${CARTELLA}/build/di_prima_${valore}.cmake
    "set(ORDINA_FATTORE_ATTESE ${valore} CACHE STRING \"Moltiplica le attese e i limiti delle prove, oltre il fattore della strada: un intero da 1 a 100\")\n")
endforeach()
accettata(di_prima_1 1 -C ${CARTELLA}/build/di_prima_1.cmake)
accettata(di_prima_1_con_5 5 -C ${CARTELLA}/build/di_prima_1.cmake -D ORDINA_LENTEZZA=5)
rifiutata(di_prima_3 "ORDINA_FATTORE_ATTESE=3: la variabile di cache ora si chiama ORDINA_LENTEZZA"
          -C ${CARTELLA}/build/di_prima_3.cmake)
rifiutata(di_prima_3 "ORDINA_FATTORE_ATTESE=3: la variabile di cache ora si chiama ORDINA_LENTEZZA")
