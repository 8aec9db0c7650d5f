# Cio' che manca si dice con il pacchetto Debian che lo porta, e la
# configurazione si ferma li'.  Nelle toolchain si usa prima di project(),
# cosi' che CMake non provi un compilatore che non c'e' segnandosi nella
# cache un sistema sconosciuto: installato il pacchetto, la stessa cartella
# di build si configura.

function(richiedi variabile programma pacchetto)
  find_program(${variabile} ${programma} ${ARGN})
  if(NOT ${variabile})
    message(FATAL_ERROR "Manca ${programma}: installare il pacchetto ${pacchetto}.")
  endif()
endfunction()

function(richiedi_modulo_python modulo pacchetto)
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import ${modulo}"
    RESULT_VARIABLE esito OUTPUT_QUIET ERROR_QUIET)
  if(NOT esito EQUAL 0)
    message(FATAL_ERROR "Manca il modulo ${modulo} di ${Python3_EXECUTABLE}, "
      "che serve alle prove: installare il pacchetto ${pacchetto}.")
  endif()
endfunction()
