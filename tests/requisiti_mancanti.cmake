# Una toolchain a cui mancano il compilatore e un altro strumento: una sola
# configurazione li dice tutti e due, con i loro pacchetti e il comando che
# li installa, e si ferma una volta, senza altri errori di CMake; dopo la
# stessa cartella si configura, senza nulla di sbagliato rimasto nella cache.
# Per Windows, anche un Wine installato a meta' (la prova wine_a_meta,
# registrata da cmake/moduli/lancio_windows.cmake): la configurazione avvisa
# con il pacchetto che manca, e le prove ci sono ma risultano saltate con
# quel motivo intero, fino al comando apt.
# Uso: cmake -D SORGENTI=... -D TOOLCHAIN=... -D CARTELLA=...
#        [-D COMPILATORE=... -D PREREQUISITO=... -D ALTRO=... -D PREREQUISITO_ALTRO=...]
#        [-D WINE=... -D ALTRO_WINE=... -D PREREQUISITO_WINE=...] -P requisiti_mancanti.cmake
file(REMOVE_RECURSE ${CARTELLA})
set(strumenti ${CARTELLA}/strumenti)
set(build ${CARTELLA}/build)
file(MAKE_DIRECTORY ${strumenti})
# Un PATH con tutto cio' che serve a configurare, tranne il compilatore.
foreach(programma cmake ninja git)
  find_program(percorso ${programma} NO_CACHE REQUIRED)
  file(CREATE_LINK ${percorso} ${strumenti}/${programma} SYMBOLIC)
  unset(percorso)
endforeach()

# Vero se uscita contiene tutti i testi dati, cosi' come sono.
function(contiene risultato)
  foreach(testo ${ARGN})
    string(FIND "${uscita}" "${testo}" posizione)
    if(posizione EQUAL -1)
      set(${risultato} OFF PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${risultato} ON PARENT_SCOPE)
endfunction()

function(configura)
  execute_process(COMMAND ${ARGN} ${CMAKE_COMMAND} -G Ninja -S ${SORGENTI} -B ${build}
      --toolchain ${TOOLCHAIN} -D CMAKE_BUILD_TYPE=Release ${opzioni}
    RESULT_VARIABLE esito OUTPUT_VARIABLE uscita ERROR_VARIABLE uscita)
  # CMake va a capo dove vuole, dentro i messaggi.
  string(REGEX REPLACE "[ \n]+" " " uscita "${uscita}")
  set(esito ${esito} PARENT_SCOPE)
  set(uscita "${uscita}" PARENT_SCOPE)
endfunction()

if(COMPILATORE)
  # Un PATH senza il compilatore ne' l'altro strumento.
  set(opzioni -D BUILD_TESTING=ON)
  configura(${CMAKE_COMMAND} -E env PATH=${strumenti})
  contiene(detto "${COMPILATORE} (pacchetto ${PREREQUISITO})"
    "${ALTRO} (pacchetto ${PREREQUISITO_ALTRO})"
    "sudo apt install ${PREREQUISITO} ${PREREQUISITO_ALTRO} ")
  string(REGEX MATCHALL "CMake Error" errori "${uscita}")
  list(LENGTH errori quanti_errori)
  string(FIND "${uscita}" "Ninja" ninja)
  if(esito EQUAL 0 OR NOT detto OR NOT quanti_errori EQUAL 1 OR NOT ninja EQUAL -1)
    message(FATAL_ERROR "senza ${COMPILATORE} ne' ${ALTRO}: stato ${esito}\n${uscita}")
  endif()
  configura()
  if(NOT esito EQUAL 0)
    message(FATAL_ERROR "con ${COMPILATORE}, nella stessa cartella: stato ${esito}\n${uscita}")
  endif()
endif()

if(NOT ALTRO_WINE)
  return()
endif()
set(wine ${CARTELLA}/wine)
file(MAKE_DIRECTORY ${wine})
foreach(programma ${ALTRO_WINE} wineserver)
  file(CREATE_LINK ${WINE}/${programma} ${wine}/${programma} SYMBOLIC)
endforeach()
set(build ${CARTELLA}/build_wine)
set(opzioni -D BUILD_TESTING=ON -D ORDINA_CARTELLA_WINE=${wine})
configura()
contiene(detto "CMake Warning" "Manca Wine: " "(${PREREQUISITO_WINE})"
  "sudo apt install ${PREREQUISITO_WINE}")
if(NOT esito EQUAL 0 OR NOT detto)
  message(FATAL_ERROR "Wine a meta': stato ${esito}\n${uscita}")
endif()
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} -V -R "^dialogo_tubi$"
  WORKING_DIRECTORY ${build}
  RESULT_VARIABLE esito OUTPUT_VARIABLE uscita ERROR_VARIABLE uscita)
contiene(detto "saltata: Manca Wine: " "(${PREREQUISITO_WINE})"
  "sudo apt install ${PREREQUISITO_WINE}" "Skipped")
if(NOT esito EQUAL 0 OR NOT detto)
  message(FATAL_ERROR "prove con Wine a meta': stato ${esito}\n${uscita}")
endif()
