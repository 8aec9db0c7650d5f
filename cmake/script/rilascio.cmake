# I file che si distribuiscono, tutti insieme: ogni piattaforma attraverso
# i passi del suo workflow (configurazione, compilazione, prove, pacchetti),
# poi i pacchetti in build/rilascio con SHA256SUMS, nel formato di
# sha256sum.  Lo stesso commit da' gli stessi file, e quindi, dove si
# fanno tutti, lo stesso SHA256SUMS.  Si pubblica solo cio' che e' stato
# provato tutto: una prova saltata o non eseguita ferma il rilascio come una
# che fallisce, e un rilascio fermato non lascia nulla in build/rilascio.
# Solo dove il kernel non esegue il Wine a 32 bit (ORDINA_SENZA_32_BIT
# nella cache del preset) il preset si compila e si prova fin dove si puo',
# senza le prove che eseguono il programma, e i suoi pacchetti non si
# fanno: lo si dice in una riga, e il resto si pubblica.
# I preset che si rilasciano sono quelli che fanno pacchetti, i
# packagePresets di CMakePresets.json: l'unico elenco.
# Uso, dalla cartella delle sorgenti: cmake -P cmake/script/rilascio.cmake
#   (-D PRESET=nomi rilascia solo quei preset, una lista: lo usano le prove)
cmake_minimum_required(VERSION 3.25)
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH sorgenti)
cmake_path(GET sorgenti PARENT_PATH sorgenti)
set(rilascio ${sorgenti}/build/rilascio)
file(REMOVE_RECURSE ${rilascio})

if(DEFINED PRESET)
  set(da_costruire ${PRESET})
else()
  file(READ ${sorgenti}/CMakePresets.json preset)
  string(JSON quanti LENGTH "${preset}" packagePresets)
  math(EXPR ultimo "${quanti} - 1")
  set(da_costruire)
  foreach(indice RANGE ${ultimo})
    string(JSON nome GET "${preset}" packagePresets ${indice} name)
    list(APPEND da_costruire ${nome})
  endforeach()
endif()

function(ferma preset motivo)
  message(FATAL_ERROR "Rilascio fermato, nulla in ${rilascio}: ${preset}: ${motivo}")
endfunction()

function(passo preset nome)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${sorgenti} RESULT_VARIABLE esito)
  if(NOT esito EQUAL 0)
    ferma(${preset} "il passo «${nome}» non e' riuscito (stato ${esito})")
  endif()
endfunction()

# Ogni prova del rapporto JUnit di ctest deve essere stata eseguita: di
# quelle che non lo sono si dice il motivo intero, cio' che scrivono dopo
# "saltata: " o quello che da' ctest.  I punti e virgola, anche quelli
# delle entita' dell'XML, spezzerebbero le liste di CMake: fino al
# messaggio stanno come un carattere di controllo che l'XML non ha.
string(ASCII 31 pv)
set(entita_xml "&lt${pv}" "&gt${pv}" "&quot${pv}" "&apos${pv}" "&amp${pv}" "${pv}")
set(testi_xml "<" ">" "\"" "'" "&" "\;")
function(tutte_eseguite preset rapporto)
  file(READ ${rapporto} xml)
  string(REPLACE ";" "${pv}" xml "${xml}")
  string(REGEX MATCHALL "<testcase name=\"[^\"]*\"[^>]*status=\"(notrun|disabled)\">[^<]*<skipped message=\"[^\"]*\"/>[^<]*<system-out>[^<]*"
    non_eseguite "${xml}")
  if(NOT non_eseguite)
    return()
  endif()
  set(elenco "")
  foreach(prova IN LISTS non_eseguite)
    string(REGEX MATCH "^<testcase name=\"([^\"]*)\".*<skipped message=\"([^\"]*)\".*<system-out>(.*)$"
      campi "${prova}")
    set(nome "${CMAKE_MATCH_1}")
    set(motivo "${CMAKE_MATCH_2}")
    if(CMAKE_MATCH_3 MATCHES "saltata: (.*)$")
      string(STRIP "${CMAKE_MATCH_1}" motivo)
    endif()
    foreach(entita testo IN ZIP_LISTS entita_xml testi_xml)
      string(REPLACE "${entita}" "${testo}" motivo "${motivo}")
    endforeach()
    string(REPLACE "\n" "\n    " motivo "${motivo}")
    string(APPEND elenco "\n  ${nome}: ${motivo}")
  endforeach()
  list(LENGTH non_eseguite quante)
  ferma(${preset} "${quante} prove non eseguite, e cio' che non e' provato non si pubblica:${elenco}")
endfunction()

# Un pacchetto per ciascun generatore di cpack: .deb e .tar.gz per Linux,
# lo zip per Windows.  La configurazione di cpack si legge in una funzione,
# perche' le sue variabili non restino al preset dopo.
# In nome, il nome dei file senza l'estensione.
function(pacchetti_attesi build variabile nome)
  include(${build}/CPackConfig.cmake)
  list(LENGTH CPACK_GENERATOR quanti)
  set(${variabile} ${quanti} PARENT_SCOPE)
  set(${nome} ${CPACK_PACKAGE_FILE_NAME} PARENT_SCOPE)
endfunction()

# Perche' il kernel non esegue il Wine a 32 bit del preset, vuoto se lo
# esegue o se il preset non ne ha bisogno.
function(senza_32_bit build variabile)
  file(STRINGS ${build}/CMakeCache.txt riga REGEX "^ORDINA_SENZA_32_BIT:INTERNAL=")
  string(REGEX REPLACE "^[^=]*=" "" motivo "${riga}")
  set(${variabile} "${motivo}" PARENT_SCOPE)
endfunction()

# Il passo nome: le prove del preset che ctest sceglie con le opzioni date,
# ciascuna eseguita, nel rapporto JUnit nuovo.
function(prove preset nome)
  set(rapporto ${sorgenti}/build/${preset}/prove.xml)
  file(REMOVE ${rapporto})
  passo(${preset} ${nome} ${CMAKE_CTEST_COMMAND} --preset ${preset} ${ARGN}
    --output-junit ${rapporto})
  tutte_eseguite(${preset} ${rapporto})
endfunction()

# Prima si configura ogni preset: le prove che la configurazione ha gia'
# saltato (l'etichetta saltata) fermano il rilascio subito, prima di ogni
# compilazione, non dopo quelle dei preset che vengono prima.
foreach(preset IN LISTS da_costruire)
  passo(${preset} configurazione ${CMAKE_COMMAND} --preset ${preset})
  prove(${preset} "prove saltate" -L "^saltata$" --no-tests=ignore)
endforeach()

set(pacchetti)
set(non_pubblicati "")
foreach(preset IN LISTS da_costruire)
  set(build ${sorgenti}/build/${preset})
  passo(${preset} compilazione ${CMAKE_COMMAND} --build --preset ${preset})
  senza_32_bit(${build} motivo)
  if(motivo)
    prove(${preset} prove -LE "^senza_32_bit$")
    pacchetti_attesi(${build} attesi nome)
    string(APPEND non_pubblicati "${preset}: ${nome}.zip non si pubblica: "
      "${motivo}; lo fa una macchina il cui kernel esegue i programmi a 32 bit\n")
    continue()
  endif()
  prove(${preset} prove)
  file(REMOVE_RECURSE ${build}/pacchetti)
  passo(${preset} pacchetti ${CMAKE_CPACK_COMMAND} --preset ${preset})
  pacchetti_attesi(${build} attesi nome)
  file(GLOB fatti ${build}/pacchetti/ordina*.deb ${build}/pacchetti/ordina-*.tar.gz
    ${build}/pacchetti/ordina-*.zip)
  list(LENGTH fatti quanti)
  if(NOT quanti EQUAL attesi)
    ferma(${preset} "attesi ${attesi} pacchetti, trovati «${fatti}»")
  endif()
  list(APPEND pacchetti ${fatti})
endforeach()

file(MAKE_DIRECTORY ${rilascio})
if(pacchetti)
  file(COPY ${pacchetti} DESTINATION ${rilascio})
endif()
set(impronte "")
list(TRANSFORM pacchetti REPLACE "^.*/" "")
list(SORT pacchetti)
foreach(nome IN LISTS pacchetti)
  file(SHA256 ${rilascio}/${nome} impronta)
  string(APPEND impronte "${impronta}  ${nome}\n")
endforeach()
file(WRITE ${rilascio}/SHA256SUMS "${impronte}")
message(STATUS "Rilascio in ${rilascio}:\n${impronte}")
if(non_pubblicati)
  string(STRIP "${non_pubblicati}" non_pubblicati)
  message(NOTICE "${non_pubblicati}")
endif()
