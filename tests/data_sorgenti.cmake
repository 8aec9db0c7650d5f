# La data delle sorgenti chiesta a git (cmake/moduli/epoca.cmake), in una
# copia delle sorgenti fatta clone e data a nobody, configurata da root:
# git rifiuta un clone di un altro utente, e la configurazione si ferma con
# il motivo di git, non dicendo che git manca; con l'eccezione che git
# stesso suggerisce, la data e' quella del commit.  Il pacchetto di git si
# nomina solo quando git manca davvero.  La configurazione di git di chi
# esegue la prova non conta: un safe.directory suo la renderebbe cieca.
# Solo root puo' dare il clone a nobody: per un altro utente la prova e'
# saltata, con la riga "saltata: " e il motivo.
# Uso: cmake -D SORGENTI=... -D CARTELLA=... -P data_sorgenti.cmake
execute_process(COMMAND id -u OUTPUT_VARIABLE utente OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT utente STREQUAL "0")
  message("saltata: la prova vuole root, per dare il clone a nobody (utente ${utente})")
  return()
endif()
find_program(git git NO_CACHE REQUIRED)
file(REMOVE_RECURSE ${CARTELLA})
set(clone ${CARTELLA}/clone)
file(MAKE_DIRECTORY ${clone})
# Quanto serve a configurare senza prove; epoca.txt come lo tiene il
# repository, anche se queste sorgenti vengono da git archive.
foreach(voce CMakeLists.txt LICENSE cmake doc src testi_pacchetti)
  file(COPY ${SORGENTI}/${voce} DESTINATION ${clone})
endforeach()
file(WRITE ${clone}/cmake/moduli/epoca.txt "$Format:%ct$\n")

set(ambiente_git GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null)
foreach(comando "init -q" "add -A"
    "-c user.name=prova -c user.email=prova@example.invalid commit -q -m prova")
  separate_arguments(comando)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${ambiente_git} GIT_COMMITTER_DATE=@1234567890
            ${git} ${comando}
    WORKING_DIRECTORY ${clone} RESULT_VARIABLE esito ERROR_VARIABLE errore)
  if(NOT esito EQUAL 0)
    message(FATAL_ERROR "git ${comando}: stato ${esito}\n${errore}")
  endif()
endforeach()
execute_process(COMMAND chown -R nobody ${clone} RESULT_VARIABLE esito)
if(NOT esito EQUAL 0)
  message(FATAL_ERROR "chown -R nobody ${clone}: stato ${esito}")
endif()

# Un caso: configura con AMBIENTE e OPZIONI; deve riuscire o no (RIESCE),
# scrivere ogni testo di DICE e nessuno di NON_DICE.
function(caso nome)
  cmake_parse_arguments(PARSE_ARGV 1 "" "" "RIESCE" "AMBIENTE;OPZIONI;DICE;NON_DICE")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=SOURCE_DATE_EPOCH ${ambiente_git} ${_AMBIENTE}
            ${CMAKE_COMMAND} -G Ninja -S ${clone} -B ${CARTELLA}/${nome}
            -D BUILD_TESTING=OFF ${_OPZIONI}
    RESULT_VARIABLE esito OUTPUT_VARIABLE uscita ERROR_VARIABLE uscita)
  # CMake va a capo dove vuole, dentro i messaggi.
  string(REGEX REPLACE "[ \t\n]+" " " uscita "${uscita}")
  set(riuscito OFF)
  if(esito EQUAL 0)
    set(riuscito ON)
  endif()
  set(sbagliato "")
  if(NOT riuscito STREQUAL _RIESCE)
    set(sbagliato "stato ${esito}")
  endif()
  foreach(testo IN LISTS _DICE)
    string(FIND "${uscita}" "${testo}" posizione)
    if(posizione EQUAL -1)
      list(APPEND sbagliato "non dice «${testo}»")
    endif()
  endforeach()
  foreach(testo IN LISTS _NON_DICE)
    string(FIND "${uscita}" "${testo}" posizione)
    if(NOT posizione EQUAL -1)
      list(APPEND sbagliato "dice «${testo}»")
    endif()
  endforeach()
  if(sbagliato)
    list(JOIN sbagliato ", " sbagliato)
    message(FATAL_ERROR "${nome}: ${sbagliato}:\n${uscita}")
  endif()
endfunction()

caso(di_un_altro RIESCE OFF
  DICE "Data delle sorgenti sconosciuta" "detected dubious ownership"
       "git config --global --add safe.directory ${clone}"
  NON_DICE "pacchetto git")
caso(eccezione RIESCE ON
  AMBIENTE GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=safe.directory
           GIT_CONFIG_VALUE_0=${clone}
  DICE "Data delle sorgenti: 2009-02-13 (commit)")
caso(senza_git RIESCE OFF
  OPZIONI -D CMAKE_DISABLE_FIND_PACKAGE_Git=ON
  DICE "Data delle sorgenti sconosciuta: in un clone serve git (pacchetto git)"
  NON_DICE "dubious")
file(REMOVE_RECURSE ${CARTELLA})
