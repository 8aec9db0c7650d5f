# Cio' che manca si dice con il pacchetto Debian che lo porta, tutto in una
# volta: la configurazione lo raccoglie e si ferma una volta sola, prima di
# project(), dove CMake non aggiunge errori suoi (senza compilatore
# direbbe anche di non trovare Ninja).  Nulla di sbagliato resta nella
# cache: installati i pacchetti, la stessa cartella di build si configura.
# GoogleTest per questa piattaforma lo cercano le prove, dopo project(), con
# ferma_se_manca().
# Da' alla cache Python3_EXECUTABLE (il python3 di Debian), ORDINA_GOOGLETEST
# e, per Windows, ORDINA_GROFF.
include_guard(GLOBAL)

function(manca cosa prerequisito)
  set_property(GLOBAL APPEND PROPERTY ORDINA_MANCANTI "${cosa}")
  set_property(GLOBAL APPEND PROPERTY ORDINA_PREREQUISITI_MANCANTI "${prerequisito}")
endfunction()

function(richiedi variabile programma prerequisito)
  find_program(${variabile} ${programma} ${ARGN})
  if(NOT ${variabile})
    manca("${programma}" ${prerequisito})
  endif()
endfunction()

function(richiedi_modulo_python modulo prerequisito)
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import ${modulo}"
    RESULT_VARIABLE esito OUTPUT_QUIET ERROR_QUIET)
  if(NOT esito EQUAL 0)
    manca("il modulo ${modulo} di ${Python3_EXECUTABLE}" ${prerequisito})
  endif()
endfunction()

# Il comando che installa i pacchetti dati; per quelli :i386 Debian vuole
# prima l'architettura.
function(comando_apt variabile)
  list(REMOVE_DUPLICATES ARGN)
  list(JOIN ARGN " " prerequisiti)
  set(comando "sudo apt install ${prerequisiti}")
  if(prerequisiti MATCHES ":i386")
    set(comando "sudo dpkg --add-architecture i386 && sudo apt update && ${comando}")
  endif()
  set(${variabile} "${comando}" PARENT_SCOPE)
endfunction()

# Prima di project(): la toolchain, letta qui una volta in piu', dice il suo
# compilatore; il resto dipende da piattaforma e prove.
function(controlla_requisiti)
  if(CMAKE_TOOLCHAIN_FILE)
    include(${CMAKE_TOOLCHAIN_FILE})
  endif()
  if(NOT DEFINED BUILD_TESTING OR BUILD_TESTING)
    # Il python3 di Debian, l'unico che vede python3-pyte e python3-pefile.
    set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python delle prove")
    if(NOT EXISTS ${Python3_EXECUTABLE})
      manca(${Python3_EXECUTABLE} python3)
    elseif(CMAKE_SYSTEM_NAME STREQUAL "Windows")
      richiedi_modulo_python(pefile python3-pefile)
      richiedi_modulo_python(pyte python3-pyte)
    endif()
    # Per un'altra piattaforma GoogleTest si compila dai sorgenti; per
    # questa lo cercano le prove, che prima provano il suo pacchetto per
    # CMake (tests/CMakeLists.txt).
    set(ORDINA_GOOGLETEST /usr/src/googletest CACHE PATH "Sorgenti di GoogleTest")
    if(CMAKE_TOOLCHAIN_FILE AND NOT EXISTS ${ORDINA_GOOGLETEST}/CMakeLists.txt)
      manca("i sorgenti di GoogleTest in ${ORDINA_GOOGLETEST}" googletest)
    endif()
  endif()
  if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    # Il manuale in LEGGIMI.txt, nello zip.
    richiedi(ORDINA_GROFF groff groff-base)
  endif()

  ferma_se_manca()
endfunction()

# Si ferma, se qualcosa manca, dicendo tutto cio' che manca.
function(ferma_se_manca)
  get_property(mancanti GLOBAL PROPERTY ORDINA_MANCANTI)
  get_property(prerequisiti GLOBAL PROPERTY ORDINA_PREREQUISITI_MANCANTI)
  if(NOT mancanti)
    return()
  endif()
  set(elenco "")
  foreach(cosa prerequisito IN ZIP_LISTS mancanti prerequisiti)
    string(APPEND elenco "\n  ${cosa} (pacchetto ${prerequisito})")
  endforeach()
  comando_apt(comando ${prerequisiti})
  message(FATAL_ERROR "Manca cio' che serve a questa configurazione:${elenco}\n"
    "Si installa con:\n  ${comando}\n"
    "poi si configura di nuovo, nella stessa cartella.")
endfunction()
