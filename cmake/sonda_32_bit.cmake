# Dove il kernel rifiuta i programmi a 32 bit (Exec format error), le prove
# che eseguono il programma distribuito risultano saltate: chi configura, e
# magari fa lo zip, lo deve sapere subito, non solo dal registro delle prove.
# ARGN e' la sonda, tests/se_esegue_32_bit.py con il suo caricatore.
function(avvisa_se_rifiuta_32_bit)
  execute_process(COMMAND ${ARGN} true
    RESULT_VARIABLE esito OUTPUT_VARIABLE motivo
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(esito EQUAL 77)
    message(WARNING "${motivo}\n"
      "Le prove che eseguono il programma a 32 bit, quello che si "
      "distribuisce, risulteranno saltate.  La build windows-x64 esegue le "
      "stesse prove sul programma a 64 bit, anche su questa macchina.")
  endif()
endfunction()
