# Le prove della build Windows girano sotto Wine, senza nessuno davanti:
# un prefisso usa e getta nella cartella di build, niente finestre di Mono o
# Gecko, niente messaggi di debug.  Il prefisso e' a 64 bit, avviato da
# wine64, ed esegue anche i programmi a 32 bit con il caricatore wine.
get_filename_component(cartella_wine ${CMAKE_CROSSCOMPILING_EMULATOR} DIRECTORY)
find_program(ORDINA_WINE64 wine64 HINTS ${cartella_wine} REQUIRED)
find_program(ORDINA_WINESERVER wineserver HINTS ${cartella_wine} REQUIRED)
set(ORDINA_AMBIENTE_WINE
  WINEPREFIX=${CMAKE_BINARY_DIR}/wine
  WINEDEBUG=-all
  "WINEDLLOVERRIDES=mscoree,mshtml=")

# Dove il kernel rifiuta i programmi a 32 bit, le prove che li eseguono si
# saltano dicendo perche': ogni loro comando passa da questa sonda.
if(larghezza_windows EQUAL 32)
  set(ORDINA_SONDA_32_BIT ${Python3_EXECUTABLE}
      ${PROJECT_SOURCE_DIR}/tests/se_esegue_32_bit.py ${CMAKE_CROSSCOMPILING_EMULATOR})
  include(sonda_32_bit)
  avvisa_se_rifiuta_32_bit(${ORDINA_SONDA_32_BIT})
endif()

function(ambiente_wine)
  set_tests_properties(${ARGN} PROPERTIES
    ENVIRONMENT "${ORDINA_AMBIENTE_WINE}"
    ENVIRONMENT_MODIFICATION DISPLAY=unset:)
endfunction()

# Il primo avvio lascia servizi in sottofondo: se ereditassero i flussi di
# ctest, ctest li aspetterebbe per sempre.  Un wineserver persistente evita
# che ogni prova paghi l'avvio di Wine; va avviato prima di wineboot, che
# altrimenti ne avvia uno suo a tempo.  Se uno e' gia' attivo su questo
# prefisso, va bene quello.
add_test(NAME wine_avvio
  COMMAND sh -c [[
    mkdir -p "$WINEPREFIX" &&
    { "$1" -p || true; } </dev/null >/dev/null 2>&1 &&
    "$0" wineboot </dev/null >/dev/null 2>&1
  ]] ${ORDINA_WINE64} ${ORDINA_WINESERVER})
add_test(NAME wine_arresto COMMAND ${ORDINA_WINESERVER} -k)
set_tests_properties(wine_avvio PROPERTIES FIXTURES_SETUP wine)
set_tests_properties(wine_arresto PROPERTIES FIXTURES_CLEANUP wine)
ambiente_wine(wine_avvio wine_arresto)

function(prove_sotto_wine)
  ambiente_wine(${ARGN})
  set_tests_properties(${ARGN} PROPERTIES FIXTURES_REQUIRED wine)
  if(ORDINA_SONDA_32_BIT)
    set_tests_properties(${ARGN} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endfunction()
