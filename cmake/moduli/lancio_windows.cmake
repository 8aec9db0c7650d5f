# Come parte un programma di prova per Windows, deciso in un posto solo: qui
# si trova Wine, si sonda se questa macchina esegue i programmi a 32 bit e
# si sceglie una di tre strade:
#   - Wine di questa macchina, con un prefisso usa e getta nella build,
#     fatto e avviato da esegui_windows/wine/avvio.sh;
#   - il sistema ospite (esegui_windows/), uno per prova, dove il kernel
#     rifiuta i programmi a 32 bit o dove lo chiede ORDINA_OSPITE, con lo
#     stesso prefisso: in ognuno esegui_windows/wine/avvio.sh avvia Wine, esegue la
#     prova e lo ferma;
#   - nessuna: le prove ci sono ma risultano saltate, con il motivo, e un
#     Wine che manca non fa passare nulla in silenzio.
# Vuole bit, la larghezza del programma, e attese.cmake, i limiti delle
# prove.  Tutto il resto sta in un blocco,
# da cui escono solo:
#   - ORDINA_LANCIO, il comando davanti a ogni prova che esegue il
#     programma, con CMAKE_CROSSCOMPILING_EMULATOR, il caricatore di Wine
#     con cui la prova lo esegue;
#   - ORDINA_AMBIENTE_WINE e ORDINA_STRADA, che servono a
#     prove_windows(PROVA...), la funzione che segna le prove che ne hanno
#     bisogno.
# Le prove della strada scelta (l'avvio di Wine e, qui, il suo arresto,
# Wine a meta', la sonda, l'ospite) le registra questo modulo.

# Se il kernel di questa macchina rifiuta i programmi a 32 bit (Exec format
# error), mette in VARIABILE il motivo, come lo dice la sonda; altrimenti la
# lascia vuota.  ARGN e' la sonda, esegui_windows/ospite/se_esegue_32_bit.py
# con il suo caricatore.  Una sonda che fallisce o non risponde entro
# ORDINA_ATTESA_SONDA secondi lo dice in un avviso e non rifiuta nulla:
# sulla strada di Wine di qui ogni prova sonda poi il suo caricatore.
set(ORDINA_ATTESA_SONDA 60)
function(rifiuta_32_bit variabile)
  execute_process(COMMAND ${ARGN} true
    RESULT_VARIABLE esito OUTPUT_VARIABLE motivo ERROR_VARIABLE errore
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE
    TIMEOUT ${ORDINA_ATTESA_SONDA})
  if(esito EQUAL 77)
    string(REGEX REPLACE "^saltata: " "" motivo "${motivo}")
  else()
    if(NOT esito EQUAL 0)
      message(WARNING "La sonda dei programmi a 32 bit non ha risposto "
        "(${esito}, attesa ${ORDINA_ATTESA_SONDA} s): ${errore}")
    endif()
    set(motivo "")
  endif()
  set(${variabile} "${motivo}" PARENT_SCOPE)
endfunction()

# La prova rifiuto_32_bit vuole solo la funzione.
if(CMAKE_SCRIPT_MODE_FILE)
  return()
endif()

block(SCOPE_FOR VARIABLES PROPAGATE ORDINA_LANCIO CMAKE_CROSSCOMPILING_EMULATOR
  ORDINA_AMBIENTE_WINE ORDINA_STRADA ORDINA_LIMITE_PROVA)
if(bit EQUAL 32)
  set(nome_wine wine)
  set(prerequisito_wine wine32:i386)
  set(altro_wine wine64)
else()
  set(nome_wine wine64)
  set(prerequisito_wine wine64)
  set(altro_wine wine)
endif()

# Il caricatore della larghezza del programma, cercato solo dove lo mette
# Debian: /usr/bin/wine, se c'e', e' un altro programma, che sceglie da se'.
set(ORDINA_CARTELLA_WINE /usr/lib/wine CACHE PATH "Dove sono i caricatori di Wine")
find_program(ORDINA_WINE ${nome_wine} PATHS ${ORDINA_CARTELLA_WINE} NO_DEFAULT_PATH)
find_program(ORDINA_WINE64 wine64 PATHS ${ORDINA_CARTELLA_WINE} NO_DEFAULT_PATH)
find_program(ORDINA_WINESERVER wineserver PATHS ${ORDINA_CARTELLA_WINE} NO_DEFAULT_PATH)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ORDINA_CARTELLA_WINE}/${nome_wine})

# L'ambiente di Wine, qui e nell'ospite, che ne riceve tutto: niente
# finestre di Mono o Gecko, niente messaggi di debug.  Il prefisso, nella
# build, e' a 64 bit, avviato da wine64, ed esegue anche i programmi a 32
# bit con il caricatore wine.
set(ORDINA_AMBIENTE_WINE
  WINEPREFIX=${CMAKE_BINARY_DIR}/wine
  WINEDEBUG=-all
  "WINEDLLOVERRIDES=mscoree,mshtml=")
# L'avvio di Wine, qui e in ogni ospite: fa il prefisso se manca e avvia i
# servizi di Wine (esegui_windows/wine/avvio.sh).
set(avvio_wine ${PROJECT_SOURCE_DIR}/esegui_windows/wine/avvio.sh ${ORDINA_CARTELLA_WINE} ${bit})

set(ORDINA_OSPITE AUTO CACHE STRING
  "Le prove a 32 bit nel sistema ospite: AUTO dove il kernel le rifiuta, SEMPRE, MAI")
# Una build di prima ha ancora l'interruttore che c'era: ON e OFF.
if(ORDINA_OSPITE STREQUAL "ON")
  set_property(CACHE ORDINA_OSPITE PROPERTY VALUE AUTO)
elseif(ORDINA_OSPITE STREQUAL "OFF")
  set_property(CACHE ORDINA_OSPITE PROPERTY VALUE MAI)
endif()
set_property(CACHE ORDINA_OSPITE PROPERTY TYPE STRING)
set(valori_ospite AUTO SEMPRE MAI)
set_property(CACHE ORDINA_OSPITE PROPERTY STRINGS ${valori_ospite})
if(NOT ORDINA_OSPITE IN_LIST valori_ospite)
  list(JOIN valori_ospite ", " valori_ospite)
  message(FATAL_ERROR "ORDINA_OSPITE=${ORDINA_OSPITE}: vale uno fra ${valori_ospite}")
endif()
set(sonda ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/esegui_windows/ospite/se_esegue_32_bit.py)
set(cartella_ospite ${CMAKE_BINARY_DIR}/ospite)
set(ospite ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/esegui_windows/ospite/ospite.py)

# Un motivo per saltare le prove, detto una volta qui e da ognuna.  Il
# motivo passa da un file: nessun suo carattere, punto e virgola compreso,
# puo' spezzarlo nella lista del comando.
macro(salta_prove motivo)
  set(file_motivo ${CMAKE_BINARY_DIR}/prove_saltate.txt)
  file(WRITE ${file_motivo} "${motivo}\n")
  message(WARNING "${motivo}\nLe prove che eseguono il programma "
    "risulteranno saltate, con questo motivo.")
  set(ORDINA_LANCIO sh -c [[printf 'saltata: ' && cat "$0" && exit 77]] ${file_motivo})
  set(ORDINA_STRADA nessuna)
endmacro()

set(mancano)
set(da_installare)
if(NOT ORDINA_WINE)
  list(APPEND mancano ${nome_wine})
  list(APPEND da_installare ${prerequisito_wine})
endif()
if(NOT ORDINA_WINE64 OR NOT ORDINA_WINESERVER)
  list(APPEND mancano wine64)
  list(APPEND da_installare wine64)
endif()
list(REMOVE_DUPLICATES mancano)
list(REMOVE_DUPLICATES da_installare)

set(ORDINA_LANCIO)
set(ORDINA_STRADA wine)
set(rifiuto)
if(bit EQUAL 32)
  # Qui la sonda prova un suo programma i386, non Wine, che a ogni
  # configurazione costerebbe un avvio anche dove l'ospite e' chiesto: la
  # domanda e' la stessa, se il kernel esegue i programmi a 32 bit.  Sulla
  # strada di Wine di qui ogni prova sonda poi il caricatore.
  rifiuta_32_bit(rifiuto ${sonda} -)
  if(ORDINA_WINE)
    set(ORDINA_LANCIO ${sonda} ${ORDINA_WINE})
  endif()
endif()

# Quanto puo' durare una prova che esegue il programma nell'ospite emulato,
# e quanto il suo cliente (attese.cmake).
fattore_attese(fattore_ospite ospite)
math(EXPR ORDINA_LIMITE_PROVA "${ORDINA_LIMITE_A_RIPOSO} * ${fattore_ospite}")
math(EXPR limite_avvio "${ORDINA_LIMITE_AVVIO_A_RIPOSO} * ${fattore_ospite}")
math(EXPR attesa_prova "${ORDINA_LIMITE_PROVA} - ${ORDINA_MARGINE_CTEST}")
math(EXPR attesa_avvio "${limite_avvio} - ${ORDINA_MARGINE_CTEST}")

# La strada dell'ospite: dove il kernel rifiuta i programmi a 32 bit, o
# sempre, a scelta, anche dove Wine di qui li eseguirebbe.
set(perche_ospite)
if(bit EQUAL 32 AND ORDINA_OSPITE STREQUAL "SEMPRE")
  set(perche_ospite "il sistema ospite e' chiesto (ORDINA_OSPITE=SEMPRE)")
elseif(rifiuto AND ORDINA_OSPITE STREQUAL "AUTO")
  set(perche_ospite "${rifiuto}")
endif()

if(rifiuto AND ORDINA_OSPITE STREQUAL "MAI")
  salta_prove("${rifiuto}, e il sistema ospite e' spento (ORDINA_OSPITE=MAI)")
elseif(perche_ospite)
  # L'ospite esegue il Wine di questa macchina: qui servono anche gli
  # strumenti per avviarlo.
  # bwrap copre il Wine a 32 bit di qui per wine_prefisso e per l'esempio
  # della guida (esegui_windows/wine/senza_32_bit.sh).
  set(programmi_ospite qemu-system-x86_64 busybox bwrap)
  set(prerequisiti_ospite qemu-system-x86 busybox-static bubblewrap)
  # Uno trovato da una configurazione di prima e poi tolto manca anche lui.
  foreach(programma prerequisito IN ZIP_LISTS programmi_ospite prerequisiti_ospite)
    find_program(ORDINA_${programma} ${programma})
    if(NOT EXISTS "${ORDINA_${programma}}")
      list(APPEND mancano ${programma})
      list(APPEND da_installare ${prerequisito})
    endif()
  endforeach()
  if(mancano)
    list(JOIN mancano ", " mancano)
    comando_apt(comando ${da_installare})
    salta_prove("${perche_ospite}; le eseguirebbe un sistema ospite emulato, a cui mancano ${mancano}\n  Si installano con:\n  ${comando}")
  else()
    # Il kernel e l'initramfs, fatti qui una volta per pacchetto del
    # kernel: cio' che manca (busybox statico, apt che conosce il kernel,
    # lo scaricamento) si dice ora, non alle prove.
    execute_process(COMMAND ${ospite} prepara ${cartella_ospite}
      RESULT_VARIABLE esito OUTPUT_VARIABLE uscita ERROR_VARIABLE motivo
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
    if(uscita)
      message(STATUS "${uscita}")
    endif()
    if(esito EQUAL 0)
      set(ORDINA_STRADA ospite)
      set(condiviso ${cartella_ospite} ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR} --)
      # Ogni ospite avvia il suo Wine, come wine_avvio qui, e lo ferma dopo
      # la prova.
      set(ORDINA_LANCIO ${ospite} --attesa ${attesa_prova}
        --fattore ${fattore_ospite} ${condiviso} ${avvio_wine})
      message(STATUS "${perche_ospite}: le prove del programma a 32 bit girano in un "
        "sistema ospite sotto qemu-system-x86_64 (esegui_windows/)")
    else()
      salta_prove("${perche_ospite}; le eseguirebbe un sistema ospite emulato, che non si prepara: ${motivo}")
    endif()
  endif()
elseif(mancano)
  list(JOIN mancano ", " mancano)
  list(JOIN da_installare ", " elenco)
  comando_apt(comando ${da_installare})
  salta_prove("Manca Wine: ${mancano} (${elenco})\n  Si installa con:\n  ${comando}")
endif()

if(ORDINA_STRADA STREQUAL "ospite")
  # Ogni prova avvia il suo ospite, che si spegne con lei; questa fa prima
  # il prefisso di Wine, nella build: la parte a 64 bit qui, con wine64,
  # che nell'ospite emulato costerebbe minuti, e l'ospite la completa,
  # senza avviare Wine, che ogni prova avvia nel suo.
  # Dove Wine di qui eseguirebbe i programmi a 32 bit, senza il suo
  # caricatore a 32 bit (esegui_windows/wine/senza_32_bit.sh, con bwrap):
  # anche qui l'ospite completa la parte a 32 bit, come dove il kernel li
  # rifiuta.
  if(NOT rifiuto)
    set(senza_32_bit ${PROJECT_SOURCE_DIR}/esegui_windows/wine/senza_32_bit.sh
      ${ORDINA_CARTELLA_WINE})
  endif()
  add_test(NAME wine_prefisso COMMAND ${senza_32_bit} ${avvio_wine} --parte-a-64-bit)
  set_tests_properties(wine_prefisso PROPERTIES FIXTURES_SETUP wine_prefisso
    ENVIRONMENT "${ORDINA_AMBIENTE_WINE}" ENVIRONMENT_MODIFICATION DISPLAY=unset:)
  attese_delle_prove(wine wine_prefisso)
  add_test(NAME ospite_avvio
    COMMAND ${ospite} --attesa ${attesa_avvio} --fattore ${fattore_ospite}
            ${condiviso} ${avvio_wine} --solo-prefisso)
  set_tests_properties(ospite_avvio PROPERTIES FIXTURES_SETUP wine
    FIXTURES_REQUIRED wine_prefisso
    TIMEOUT ${limite_avvio} ENVIRONMENT "${ORDINA_AMBIENTE_WINE}")
  attese_delle_prove(ospite ospite_avvio)
  # Ospiti veri che si guastano o si fermano durante un comando, e con
  # percorsi difficili.
  foreach(prova ospite_guasto ospite_percorsi)
    add_test(NAME ${prova}
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/esegui_windows/prove/${prova}.py
              ${cartella_ospite} ${CMAKE_BINARY_DIR})
    set_tests_properties(${prova} PROPERTIES TIMEOUT ${ORDINA_LIMITE_PROVA})
    attese_delle_prove(ospite ${prova})
  endforeach()
  # L'esempio a mano della guida, dalla cartella della build, come dice.
  add_test(NAME guida
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/esegui_windows/prove/guida.py
            ${PROJECT_SOURCE_DIR}/esegui_windows/LEGGIMI.md ${CMAKE_BINARY_DIR})
  set_tests_properties(guida PROPERTIES FIXTURES_REQUIRED wine
    TIMEOUT ${ORDINA_LIMITE_PROVA})
  attese_delle_prove(ospite guida)
elseif(ORDINA_STRADA STREQUAL "wine")
  add_test(NAME wine_avvio COMMAND ${avvio_wine})
  add_test(NAME wine_arresto COMMAND ${ORDINA_WINESERVER} -k)
  set_tests_properties(wine_avvio PROPERTIES FIXTURES_SETUP wine)
  set_tests_properties(wine_arresto PROPERTIES FIXTURES_CLEANUP wine)
  set_tests_properties(wine_avvio wine_arresto PROPERTIES
    ENVIRONMENT "${ORDINA_AMBIENTE_WINE}" ENVIRONMENT_MODIFICATION DISPLAY=unset:)
  attese_delle_prove(wine wine_avvio wine_arresto)
  # Wine senza l'altro caricatore: la configurazione avvisa con il suo
  # pacchetto, e le prove risultano saltate con quel motivo.
  add_test(NAME wine_a_meta
    COMMAND ${CMAKE_COMMAND} -D SORGENTI=${PROJECT_SOURCE_DIR}
            -D TOOLCHAIN=${CMAKE_TOOLCHAIN_FILE}
            -D ALTRO_WINE=${altro_wine} -D PREREQUISITO_WINE=${prerequisito_wine}
            -D CARTELLA=${CMAKE_CURRENT_BINARY_DIR}/wine_a_meta
            -P ${PROJECT_SOURCE_DIR}/tests/requisiti_mancanti.cmake)
endif()

# L'avvio di Wine, con un Wine finto.
add_test(NAME prove_avvio_wine
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/esegui_windows/prove/prove_avvio_wine.py)

if(bit EQUAL 32)
  # Il sistema ospite, nelle parti che si provano senza avviarlo, e la sonda.
  add_test(NAME prove_ospite
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/esegui_windows/prove/prove_ospite.py)
  add_test(NAME rifiuto_32_bit
    COMMAND ${CMAKE_COMMAND} -D PYTHON=${Python3_EXECUTABLE}
            -D SONDA=${PROJECT_SOURCE_DIR}/esegui_windows/ospite/se_esegue_32_bit.py
            -D MODULO=${CMAKE_CURRENT_LIST_FILE}
            -D CARTELLA=${CMAKE_CURRENT_BINARY_DIR}/rifiuto_32_bit
            -P ${PROJECT_SOURCE_DIR}/esegui_windows/prove/rifiuto_32_bit.cmake)
  # Un rilascio con le prove saltate non pubblica nulla.  La prova lo rifa'
  # in una copia dove le prove risultano saltate, che quindi non la ripete.
  if(NOT ORDINA_STRADA STREQUAL "nessuna")
    add_test(NAME rilascio_non_provato
      COMMAND ${CMAKE_COMMAND} -D SORGENTI=${PROJECT_SOURCE_DIR}
              -D CARTELLA=${CMAKE_CURRENT_BINARY_DIR}/rilascio_non_provato
              -P ${PROJECT_SOURCE_DIR}/tests/rilascio_non_provato.cmake)
  endif()
endif()

# Le prove di esegui_windows/ si scelgono insieme (ctest -L esegui_windows);
# una che salta ogni suo caso esce con 77, e ctest la dice saltata.
get_property(prove DIRECTORY PROPERTY TESTS)
set(prove_di_esegui_windows ospite_guasto ospite_percorsi guida prove_avvio_wine
  prove_ospite rifiuto_32_bit)
foreach(prova IN LISTS prove_di_esegui_windows)
  if(prova IN_LIST prove)
    set_tests_properties(${prova} PROPERTIES LABELS esegui_windows SKIP_RETURN_CODE 77)
  endif()
endforeach()
# Nell'ospite, i secondi che costano (bench/MISURE.md): ctest avvia prima
# quelle che costano di piu' (tests/CMakeLists.txt).
if(ORDINA_STRADA STREQUAL "ospite")
  set(prove_costose ospite_guasto prove_ospite guida ospite_percorsi)
  set(costi 48 37 35 15)
  foreach(prova costo IN ZIP_LISTS prove_costose costi)
    set_tests_properties(${prova} PROPERTIES COST ${costo})
  endforeach()
endif()
endblock()

# Le prove che eseguono un programma per Windows: con l'ambiente di Wine,
# dopo il suo avvio, e saltate, non fallite, dove non possono girare, con
# le attese della strada.  Qui una alla volta, sull'unico wineserver; negli
# ospiti insieme, ciascuno con il prefisso sotto una sua copia in memoria,
# e con il limite che ORDINA_LANCIO conosce.
function(prove_windows)
  set_tests_properties(${ARGN} PROPERTIES
    ENVIRONMENT "${ORDINA_AMBIENTE_WINE}" ENVIRONMENT_MODIFICATION DISPLAY=unset:
    FIXTURES_REQUIRED wine SKIP_RETURN_CODE 77)
  if(ORDINA_STRADA STREQUAL "ospite")
    set_tests_properties(${ARGN} PROPERTIES TIMEOUT ${ORDINA_LIMITE_PROVA})
  elseif(ORDINA_STRADA STREQUAL "nessuna")
    # Saltate gia' dalla configurazione: il rilascio le guarda subito,
    # prima di compilare (cmake/script/rilascio.cmake).
    set_tests_properties(${ARGN} PROPERTIES LABELS saltata)
  else()
    set_tests_properties(${ARGN} PROPERTIES RESOURCE_LOCK ${ORDINA_STRADA})
  endif()
  attese_delle_prove(${ORDINA_STRADA} ${ARGN})
endfunction()
