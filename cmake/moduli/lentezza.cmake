# Il limite di ogni prova, il TIMEOUT di ctest: una prova che non finisce
# fallisce li', e ctest la nomina.  Su una macchina lenta o carica i limiti
# si moltiplicano per la sua lentezza, la variabile di cache
# ORDINA_LENTEZZA, un intero da 1 a 100.  Ne esce
# limite_prove(SECONDI PROVA...), che da' a ogni PROVA che non ha ancora un
# limite SECONDI per la lentezza.
set(ORDINA_LENTEZZA 1 CACHE STRING
  "Quante volte questa macchina e' piu' lenta di una a riposo: moltiplica il limite di ogni prova; un intero da 1 a 100")
if(NOT ORDINA_LENTEZZA MATCHES "^[1-9][0-9]*$" OR ORDINA_LENTEZZA GREATER 100)
  message(FATAL_ERROR "ORDINA_LENTEZZA=${ORDINA_LENTEZZA}: vuole un intero da 1 a 100")
endif()

function(limite_prove secondi)
  math(EXPR limite "${secondi} * ${ORDINA_LENTEZZA}")
  foreach(prova IN LISTS ARGN)
    get_test_property(${prova} TIMEOUT limite_suo)
    if(NOT limite_suo)
      set_tests_properties(${prova} PROPERTIES TIMEOUT ${limite})
    endif()
  endforeach()
endfunction()
