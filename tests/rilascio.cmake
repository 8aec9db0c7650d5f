# Il rilascio in una copia delle sorgenti, con un Wine finto accanto a
# wine64 e wineserver veri, in due casi:
#   - non_provato: manca il caricatore wine, a 32 bit.  Le prove che
#     eseguono il programma risultano saltate per un pacchetto che manca, e
#     il rilascio di release e windows-x86 si ferma dopo le configurazioni,
#     senza compilare nulla, nemmeno release, che viene prima, nominando il
#     preset, le prove e il motivo intero, fino al comando apt, senza
#     lasciare nulla in build/rilascio, nemmeno un rilascio di prima;
#   - senza_32_bit: wine c'e' ma il kernel non lo esegue (Exec format
#     error).  La configurazione lo dice in una riga; il rilascio di
#     release e windows-x86 compila e prova cio' che puo' di windows-x86
#     (formato, zip) e pubblica i pacchetti di release con SHA256SUMS, senza
#     lo zip, dicendo perche'; nel workflow le prove che eseguono il
#     programma risultano saltate con il motivo, e le altre passano.
# Uso: cmake -D CASO=non_provato|senza_32_bit -D SORGENTI=... -D WINE=...
#        -D LENTEZZA=... -D CARTELLA=... -P rilascio.cmake
file(REMOVE_RECURSE ${CARTELLA})
set(copia ${CARTELLA}/sorgenti)
file(COPY ${SORGENTI}/ DESTINATION ${copia}
  PATTERN .git EXCLUDE PATTERN build EXCLUDE)
file(WRITE ${copia}/build/rilascio/SHA256SUMS "di un rilascio di prima\n")

set(wine ${CARTELLA}/wine)
file(MAKE_DIRECTORY ${wine})
foreach(programma wine64 wineserver)
  file(CREATE_LINK ${WINE}/${programma} ${wine}/${programma} SYMBOLIC)
endforeach()
if(CASO STREQUAL "senza_32_bit")
  # Un ELF che nessun kernel esegue.
  string(ASCII 127 del)
  file(WRITE ${wine}/wine "${del}ELF non eseguibile\n")
  file(CHMOD ${wine}/wine PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endif()
set(ENV{SOURCE_DATE_EPOCH} 1)

# Lo stato e i testi attesi, espressioni regolari, nell'uscita del comando
# che execute_process ha appena eseguito.
function(controlla cosa stato)
  # CMake va a capo dove vuole, dentro i messaggi.
  string(REGEX REPLACE "[ \n]+" " " uscita "${uscita}")
  if(NOT esito EQUAL stato)
    message(FATAL_ERROR "${cosa}: atteso lo stato ${stato}, non ${esito}:\n${uscita}")
  endif()
  foreach(testo IN LISTS ARGN)
    if(NOT uscita MATCHES "${testo}")
      message(FATAL_ERROR "${cosa}: atteso «${testo}»:\n${uscita}")
    endif()
  endforeach()
endfunction()

# La lentezza resta nella cache di ogni preset della copia.
execute_process(COMMAND ${CMAKE_COMMAND} --preset release -D ORDINA_LENTEZZA=${LENTEZZA}
  WORKING_DIRECTORY ${copia} RESULT_VARIABLE esito OUTPUT_VARIABLE uscita ERROR_VARIABLE uscita)
controlla("configurazione di release" 0)
execute_process(COMMAND ${CMAKE_COMMAND} --preset windows-x86
    -D ORDINA_CARTELLA_WINE=${wine} -D ORDINA_PROVE_DEL_RILASCIO=OFF
    -D ORDINA_LENTEZZA=${LENTEZZA}
  WORKING_DIRECTORY ${copia} RESULT_VARIABLE esito OUTPUT_VARIABLE uscita ERROR_VARIABLE uscita)
set(motivo "questa macchina non esegue programmi a 32 bit: ${wine}/wine: Exec format error")
string(REGEX REPLACE "([][+.*()^$?|\\{}])" "\\\\\\1" motivo "${motivo}")
if(CASO STREQUAL "senza_32_bit")
  controlla("configurazione con un wine che il kernel non esegue" 0
    "-- ${motivo}. le stesse prove girano qui con il preset windows-x64")
else()
  controlla("configurazione con Wine a meta'" 0 "Manca Wine: wine")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} "-D PRESET=release;windows-x86"
    -P ${copia}/cmake/script/rilascio.cmake
  WORKING_DIRECTORY ${copia} RESULT_VARIABLE esito OUTPUT_VARIABLE uscita ERROR_VARIABLE uscita)
if(CASO STREQUAL "non_provato")
  controlla("rilascio con Wine a meta'" 1
    "Rilascio fermato, .*: windows-x86: [0-9]+ prove non eseguite.* dialogo_tubi: Manca Wine: wine \\(wine32:i386\\) Si installa con: sudo dpkg --add-architecture i386 && sudo apt update && sudo apt install wine32:i386")
  foreach(programma release/ordina windows-x86/ordina.exe)
    if(EXISTS ${copia}/build/${programma})
      message(FATAL_ERROR "il rilascio fermato ha compilato ${programma} prima di fermarsi")
    endif()
  endforeach()
  if(EXISTS ${copia}/build/rilascio)
    file(GLOB_RECURSE rimasti ${copia}/build/rilascio/*)
    message(FATAL_ERROR "il rilascio fermato lascia build/rilascio: ${rimasti}")
  endif()
  return()
endif()

controlla("rilascio con un wine che il kernel non esegue" 0
  "formato_programma [.]* +Passed" "pacchetto_windows [.]* +Passed"
  "windows-x86: ordina-[0-9.]+-windows-32[.]zip non si pubblica: ${motivo}")
# Si pubblica tutto il resto, ciascuno con la sua impronta.
set(attese "")
file(GLOB pacchetti RELATIVE ${copia}/build/rilascio ${copia}/build/rilascio/ordina*)
foreach(nome IN LISTS pacchetti)
  file(SHA256 ${copia}/build/rilascio/${nome} impronta)
  string(APPEND attese "${impronta}  ${nome}\n")
endforeach()
file(READ ${copia}/build/rilascio/SHA256SUMS impronte)
if(NOT pacchetti MATCHES "^ordina-[0-9.]+-linux-x86_64[.]tar[.]gz;ordina_[0-9.]+_amd64[.]deb$"
   OR NOT impronte STREQUAL attese)
  message(FATAL_ERROR "pubblicati «${pacchetti}», attesi il .tar.gz e il .deb di "
    "release, con SHA256SUMS:\n${attese}trovato:\n${impronte}")
endif()

# Nel workflow le prove che eseguono il programma risultano saltate, con il
# motivo; nessuna fallisce.
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --preset windows-x86 -V
  WORKING_DIRECTORY ${copia} RESULT_VARIABLE esito OUTPUT_VARIABLE uscita ERROR_VARIABLE uscita)
controlla("prove con un wine che il kernel non esegue" 0
  "saltata: ${motivo}. le stesse prove girano qui con il preset windows-x64"
  "dialogo_tubi [.]* *[*]*Skipped" "console_wine [.]* *[*]*Skipped" "pausa_windows [.]* *[*]*Skipped"
  "Scambia[.][A-Za-z]+ [.]* *[*]*Skipped" "formato_programma [.]* +Passed"
  "100% tests passed")
