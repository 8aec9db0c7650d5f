# Il momento a cui risalgono le sorgenti, l'unico da cui vengono le date che
# la build scrive (pagina di manuale, changelog, file nei pacchetti): chi
# costruisce lo stesso commit ottiene cosi' gli stessi file.  Vale
# SOURCE_DATE_EPOCH, se chi costruisce lo da'; altrimenti l'ora del commit,
# chiesta a git; in un archivio fatto con git archive, l'ora che git vi ha
# scritto in cmake/moduli/epoca.txt (export-subst in .gitattributes).
#
# Da' ORDINA_EPOCA (secondi dal 1970), ORDINA_DATA (AAAA-MM-GG) e
# ORDINA_DATA_CHANGELOG (nel formato di Debian), e mette SOURCE_DATE_EPOCH
# nell'ambiente di CMake, che lo usa per string(TIMESTAMP).

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ORDINA_EPOCA $ENV{SOURCE_DATE_EPOCH})
  set(origine SOURCE_DATE_EPOCH)
  set(motivo "SOURCE_DATE_EPOCH=«${ORDINA_EPOCA}» non sono secondi dal 1970")
else()
  # Se non c'e' nemmeno la data di un archivio, si dice perche' git non
  # l'ha data: quando git rifiuta le sorgenti (un clone di un altro utente,
  # per esempio) con il suo motivo, che dice anche come rimediare.
  string(CONCAT altrimenti "\nSenza un clone di git ne' un archivio di git "
    "archive, impostare SOURCE_DATE_EPOCH (secondi dal 1970).")
  find_package(Git QUIET)
  if(Git_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel --absolute-git-dir
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      RESULT_VARIABLE esito OUTPUT_VARIABLE cartelle ERROR_VARIABLE errore
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
    string(REPLACE "\n" ";" cartelle "${cartelle}")
    list(POP_FRONT cartelle radice cartella_git)
  else()
    set(motivo "in un clone serve git (pacchetto git).")
  endif()
  # Solo se le sorgenti sono proprio la radice del repository, comunque vi
  # si arrivi: un archivio scompattato dentro un altro repository non ne
  # prende la data.
  file(REAL_PATH "${PROJECT_SOURCE_DIR}" sorgenti)
  if(radice)
    file(REAL_PATH "${radice}" radice)
  endif()
  if(esito EQUAL 0 AND radice STREQUAL sorgenti)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE ORDINA_EPOCA ERROR_VARIABLE errore
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
    set(origine "commit")
    set(motivo "git log risponde:\n${errore}")
    # Un nuovo commit o un checkout riconfigurano, e la data segue.
    if(EXISTS ${cartella_git}/logs/HEAD)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
        ${cartella_git}/logs/HEAD)
    endif()
  else()
    file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/epoca.txt ORDINA_EPOCA LIMIT_COUNT 1)
    set(origine "archivio di git")
    if(esito EQUAL 0)
      set(motivo "le sorgenti non sono la radice del repository di git in cui stanno (${radice}).")
    elseif(Git_FOUND)
      set(motivo "git rev-parse risponde:\n${errore}")
    endif()
  endif()
  string(APPEND motivo "${altrimenti}")
  set(ENV{SOURCE_DATE_EPOCH} ${ORDINA_EPOCA})
endif()
if(NOT ORDINA_EPOCA MATCHES "^[0-9]+$")
  message(FATAL_ERROR "Data delle sorgenti sconosciuta: ${motivo}")
endif()

# %a e %b sono in inglese qualunque sia la lingua, come vuole Debian.
string(TIMESTAMP ORDINA_DATA "%Y-%m-%d" UTC)
string(TIMESTAMP ORDINA_DATA_CHANGELOG "%a, %d %b %Y %H:%M:%S +0000" UTC)
message(STATUS "Data delle sorgenti: ${ORDINA_DATA} (${origine})")
