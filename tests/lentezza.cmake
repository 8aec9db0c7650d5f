# La lentezza della macchina, data alla configurazione: un intero da 1 a
# 100 che moltiplica il limite di ctest di ogni prova, anche di quella che
# ne ha uno piu' lungo; un altro valore si rifiuta dicendo perche'.
# Uso: cmake -D MODULI=... -D CARTELLA=... -P lentezza.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${CARTELLA})
file(WRITE ${CARTELLA}/sorgenti/CMakeLists.txt "
cmake_minimum_required(VERSION 3.25)
project(lentezza NONE)
list(APPEND CMAKE_MODULE_PATH [[${MODULI}]])
enable_testing()
include(lentezza)
add_test(NAME breve COMMAND true)
add_test(NAME lunga COMMAND true)
limite_prove(900 lunga)
limite_prove(300 breve lunga)
")

# Lentezza data, poi i limiti attesi di breve e lunga, o il rifiuto.
set(casi "1|300|900" "3|900|2700" "100|30000|90000"
  "0|rifiuto" "101|rifiuto" "2.5|rifiuto" "tre|rifiuto" "|rifiuto")
foreach(caso IN LISTS casi)
  string(REPLACE "|" ";" caso "${caso}")
  list(POP_FRONT caso lentezza)
  set(build ${CARTELLA}/build-${lentezza})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${CARTELLA}/sorgenti -B ${build} "-DORDINA_LENTEZZA=${lentezza}"
    RESULT_VARIABLE esito OUTPUT_QUIET ERROR_VARIABLE errore)
  if(caso STREQUAL "rifiuto")
    if(esito EQUAL 0 OR NOT errore MATCHES "ORDINA_LENTEZZA=${lentezza}: vuole un intero da 1 a 100")
      message(FATAL_ERROR "lentezza «${lentezza}»: attesa rifiutata; stato ${esito}:\n${errore}")
    endif()
    continue()
  endif()
  if(NOT esito EQUAL 0)
    message(FATAL_ERROR "lentezza ${lentezza}: stato ${esito}:\n${errore}")
  endif()
  execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --show-only=json-v1
    WORKING_DIRECTORY ${build} OUTPUT_VARIABLE json)
  set(limiti)
  foreach(indice 0 1)
    string(JSON proprieta GET "${json}" tests ${indice} properties)
    string(JSON quante LENGTH "${proprieta}")
    math(EXPR ultima "${quante} - 1")
    foreach(p RANGE ${ultima})
      string(JSON nome GET "${proprieta}" ${p} name)
      if(nome STREQUAL "TIMEOUT")
        # ctest lo scrive come un numero con la virgola: 300.0.
        string(JSON limite GET "${proprieta}" ${p} value)
        string(REGEX REPLACE "[.]0$" "" limite "${limite}")
        list(APPEND limiti ${limite})
      endif()
    endforeach()
  endforeach()
  if(NOT limiti STREQUAL caso)
    message(FATAL_ERROR "lentezza ${lentezza}: limiti di breve e lunga «${limiti}», attesi «${caso}»")
  endif()
endforeach()
file(REMOVE_RECURSE ${CARTELLA})
