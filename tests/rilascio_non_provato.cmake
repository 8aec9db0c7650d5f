# Il rilascio di release e windows-x86, in una copia delle sorgenti, dove
# manca il caricatore di Wine a 32 bit e qemu-system-x86_64 non c'e' piu':
# le prove che eseguono il programma risultano saltate, e il rilascio si
# ferma dopo le configurazioni, senza compilare nulla, nemmeno release, che
# viene prima, nominando il preset, le prove e il motivo intero, fino al
# comando apt, senza lasciare nulla in build/rilascio, nemmeno un rilascio
# di prima.
# Uso: cmake -D SORGENTI=... -D CARTELLA=... -P rilascio_non_provato.cmake
file(REMOVE_RECURSE ${CARTELLA})
set(copia ${CARTELLA}/sorgenti)
file(COPY ${SORGENTI}/ DESTINATION ${copia}
  PATTERN .git EXCLUDE PATTERN build EXCLUDE)
file(WRITE ${copia}/build/rilascio/SHA256SUMS "di un rilascio di prima\n")

# Wine senza il caricatore a 32 bit: solo wine64 e wineserver.
set(wine ${CARTELLA}/wine)
file(MAKE_DIRECTORY ${wine})
foreach(programma wine64 wineserver)
  file(CREATE_LINK /usr/lib/wine/${programma} ${wine}/${programma} SYMBOLIC)
endforeach()
set(ENV{SOURCE_DATE_EPOCH} 1)
# qemu-system-x86_64 trovato una volta e poi tolto.
execute_process(COMMAND ${CMAKE_COMMAND} --preset windows-x86
    -D ORDINA_CARTELLA_WINE=${wine}
    -D ORDINA_qemu-system-x86_64=${CARTELLA}/tolto/qemu-system-x86_64
  WORKING_DIRECTORY ${copia} RESULT_VARIABLE esito OUTPUT_QUIET ERROR_QUIET)
if(NOT esito EQUAL 0)
  message(FATAL_ERROR "configurazione con Wine a meta': stato ${esito}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} "-D PRESET=release;windows-x86"
    -P ${copia}/cmake/script/rilascio.cmake
  WORKING_DIRECTORY ${copia}
  RESULT_VARIABLE esito OUTPUT_VARIABLE uscita ERROR_VARIABLE errore)
string(REGEX REPLACE "[ \n]+" " " errore "${errore}")
# Il motivo dipende dalla macchina: Wine che manca, o il kernel che
# rifiuta i programmi a 32 bit e all'ospite mancano Wine e qemu.
if(esito EQUAL 0 OR NOT errore MATCHES
    "Rilascio fermato, .*: windows-x86: [0-9]+ prove non eseguite.* dialogo_tubi: (Manca Wine: wine \\(wine32:i386\\) Si installa con:|questa macchina non esegue programmi a 32 bit: [^;]*; le eseguirebbe un sistema ospite emulato, a cui mancano wine, qemu-system-x86_64 Si installano con:) sudo dpkg --add-architecture i386 && sudo apt update && sudo apt install wine32:i386")
  message(FATAL_ERROR "atteso il rilascio fermato, con il preset, le prove e il motivo; "
    "stato ${esito}:\n${errore}")
endif()
foreach(programma release/ordina windows-x86/ordina.exe)
  if(EXISTS ${copia}/build/${programma})
    message(FATAL_ERROR "il rilascio fermato ha compilato ${programma} prima di fermarsi")
  endif()
endforeach()
if(EXISTS ${copia}/build/rilascio)
  file(GLOB_RECURSE rimasti ${copia}/build/rilascio/*)
  message(FATAL_ERROR "il rilascio fermato lascia build/rilascio: ${rimasti}")
endif()
