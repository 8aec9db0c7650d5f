# Se il kernel di questa macchina rifiuta i programmi a 32 bit (Exec format
# error), mette in VARIABILE il motivo, come lo dice la sonda; altrimenti la
# lascia vuota.  ARGN e' la sonda, tests/se_esegue_32_bit.py con il suo
# caricatore.
function(rifiuta_32_bit variabile)
  execute_process(COMMAND ${ARGN} true
    RESULT_VARIABLE esito OUTPUT_VARIABLE motivo
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(esito EQUAL 77)
    string(REGEX REPLACE "^saltata: " "" motivo "${motivo}")
  else()
    set(motivo "")
  endif()
  set(${variabile} "${motivo}" PARENT_SCOPE)
endfunction()
