# Nelle toolchain, prima di project(): un compilatore che manca si dice con
# il suo pacchetto, e la configurazione si ferma prima che CMake provi a
# usarlo e si segni nella cache un sistema sconosciuto.  Installato il
# pacchetto, la stessa cartella di build si configura.
function(compilatore_incrociato variabile programma pacchetto)
  find_program(percorso ${programma} NO_CACHE)
  if(NOT percorso)
    message(FATAL_ERROR "Manca ${programma}: installare il pacchetto ${pacchetto}.")
  endif()
  set(${variabile} ${percorso} PARENT_SCOPE)
endfunction()
