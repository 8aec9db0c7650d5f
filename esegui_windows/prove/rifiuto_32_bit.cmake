# se_esegue_32_bit.py su un caricatore che il kernel rifiuta, come farebbe
# con quello di Wine a 32 bit dove i programmi a 32 bit non si eseguono: la
# prova risulta saltata, con il motivo.  Altrimenti il comando gira e il suo
# stato passa intatto.  Alla configurazione, con lo stesso caricatore, la
# sonda da' il motivo del rifiuto; con uno accettato nessuno.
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
