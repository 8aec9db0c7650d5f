# Il momento a cui risalgono le sorgenti, l'unico da cui vengono le date che
# la build scrive (pagina di manuale, changelog, file nei pacchetti): chi
# costruisce lo stesso commit ottiene cosi' gli stessi file.  Vale
# SOURCE_DATE_EPOCH, se chi costruisce lo da'; altrimenti l'ultimo commit;
# in sorgenti senza git, la data scritta nel changelog, fissa anch'essa.
#
# Da' ORDINA_EPOCA (secondi dal 1970, UTC), ORDINA_DATA (AAAA-MM-GG) e
# ORDINA_DATA_CHANGELOG (nel formato di Debian), e mette SOURCE_DATE_EPOCH
# nell'ambiente di CMake, che lo usa per string(TIMESTAMP).

set(changelog_sorgente ${PROJECT_SOURCE_DIR}/pacchetti/debian/changelog.in)
set(formato_changelog
  "[A-Z][a-z][a-z], ([0-9][0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) \\+0000")
set(mesi Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(giorni Sun Mon Tue Wed Thu Fri Sat)

# Giorni dal 1970 di una data del calendario gregoriano.
function(giorni_dal_1970 anno mese giorno risultato)
  if(mese LESS_EQUAL 2)
    math(EXPR anno "${anno} - 1")
    math(EXPR mese "${mese} + 9")
  else()
    math(EXPR mese "${mese} - 3")
  endif()
  math(EXPR giorni
    "${anno} * 365 + ${anno} / 4 - ${anno} / 100 + ${anno} / 400 + (153 * ${mese} + 2) / 5 + ${giorno} - 1 - 719468")
  set(${risultato} ${giorni} PARENT_SCOPE)
endfunction()

function(epoca_del_changelog risultato)
  file(STRINGS ${changelog_sorgente} firma REGEX "^ -- " LIMIT_COUNT 1)
  if(NOT firma MATCHES "${formato_changelog}$")
    message(FATAL_ERROR "${changelog_sorgente}: manca la data (+0000) della firma")
  endif()
  list(FIND mesi ${CMAKE_MATCH_2} mese)
  math(EXPR mese "${mese} + 1")
  # Senza zeri davanti: math() li leggerebbe in ottale.
  math(EXPR giorno "1${CMAKE_MATCH_1} - 100")
  giorni_dal_1970(${CMAKE_MATCH_3} ${mese} ${giorno} giorni)
  math(EXPR epoca
    "${giorni} * 86400 + (1${CMAKE_MATCH_4} - 100) * 3600 + (1${CMAKE_MATCH_5} - 100) * 60 + 1${CMAKE_MATCH_6} - 100")
  set(${risultato} ${epoca} PARENT_SCOPE)
endfunction()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ORDINA_EPOCA $ENV{SOURCE_DATE_EPOCH})
  set(origine "SOURCE_DATE_EPOCH")
else()
  # Solo se le sorgenti sono proprio la radice del repository: un archivio
  # scompattato dentro un altro repository non ne prende la data.
  execute_process(COMMAND git rev-parse --show-toplevel --absolute-git-dir
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    RESULT_VARIABLE esito OUTPUT_VARIABLE cartelle
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REPLACE "\n" ";" cartelle "${cartelle}")
  list(POP_FRONT cartelle radice cartella_git)
  if(esito EQUAL 0 AND radice STREQUAL PROJECT_SOURCE_DIR)
    execute_process(COMMAND git log -1 --format=%ct
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      RESULT_VARIABLE esito OUTPUT_VARIABLE ORDINA_EPOCA
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    set(origine "ultimo commit")
    # Un nuovo commit o un checkout riconfigurano, e la data segue.
    if(EXISTS ${cartella_git}/logs/HEAD)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
        ${cartella_git}/logs/HEAD)
    endif()
  endif()
  if(NOT esito EQUAL 0 OR NOT ORDINA_EPOCA MATCHES "^[0-9]+$")
    epoca_del_changelog(ORDINA_EPOCA)
    set(origine "data del changelog")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${ORDINA_EPOCA})
endif()
if(NOT ORDINA_EPOCA MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH deve essere un numero di secondi: «${ORDINA_EPOCA}»")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog_sorgente})

string(TIMESTAMP ORDINA_DATA "%Y-%m-%d" UTC)
# Nomi inglesi qualunque sia la lingua di chi costruisce, come vuole Debian.
string(TIMESTAMP indici "%w;%m" UTC)
list(GET indici 0 giorno)
list(GET indici 1 mese)
math(EXPR mese "1${mese} - 101")
list(GET giorni ${giorno} giorno)
list(GET mesi ${mese} mese)
string(TIMESTAMP ORDINA_DATA_CHANGELOG "${giorno}, %d ${mese} %Y %H:%M:%S +0000" UTC)
message(STATUS "Data delle sorgenti: ${ORDINA_DATA} (${origine})")
