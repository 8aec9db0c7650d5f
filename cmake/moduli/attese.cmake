# Quanto aspettano le prove, deciso in un posto solo.  Ogni attesa di una
# prova che esegue il programma (un'esecuzione, una lettura, uno schermo) e'
# il suo numero a riposo per il fattore delle attese, ORDINA_FATTORE_ATTESE
# nell'ambiente (tests/libreria/comune.py), e il limite di ctest di ogni
# prova e' il suo limite a riposo per lo stesso fattore.  Il fattore e'
# quello della strada con cui la prova esegue il programma per la
# lentezza della macchina, la variabile di cache ORDINA_LENTEZZA, che chi
# prova su una macchina lenta o carica alza (-D ORDINA_LENTEZZA=3).
#
# Le strade:
#   - nativa e wine: il programma gira qui, come quando si sono scelti i
#     numeri a riposo;
#   - qemu-user (linux-arm64): ogni istruzione tradotta, e ogni processo
#     che parte carica anche qemu;
#   - ospite: Wine in un sistema emulato da qemu-system-x86_64 (TCG); a
#     riposo un'esecuzione vi dura 2-4 s, con tre serie di prove sugli
#     stessi due core circa 20 s (bench/MISURE.md);
#   - nessuna: le prove risultano saltate.
# Anche i tempi dell'ospite (l'avvio, la fermata, lo spegnimento:
# esegui_windows/ospite/agente.py, Attese) seguono il fattore della strada
# dell'ospite, 10 per ORDINA_LENTEZZA: lo stesso numero che le prove
# nell'ospite hanno nell'ambiente, lancio_windows.cmake lo da' a ospite.py
# (--fattore).
# Da qui escono ORDINA_LIMITE_A_RIPOSO, ORDINA_LIMITE_AVVIO_A_RIPOSO,
# ORDINA_MARGINE_CTEST, fattore_attese() e attese_delle_prove().

# La lentezza piu' grande: con il fattore dell'ospite, 10, il limite di
# ospite_avvio e' 360 s x 10 x 100, cento ore, dentro la settimana che
# ospite.py accetta come attesa; la fermata dell'ospite, 102 s x 100, vi
# sta anche lei.
set(ORDINA_LENTEZZA_MASSIMA 100)
# Prima la lentezza si chiamava ORDINA_FATTORE_ATTESE, come il fattore
# dell'ambiente.  Finche' quel nome resta nella cache la configurazione si
# rifiuta e dice come passare al nome nuovo: il suo valore non si perde ne'
# prende il posto di un altro in silenzio.  Solo 1, il valore di sempre,
# rimasto nella cache di una build di prima, se ne va da se': lo dice la
# sua descrizione, quella di allora, che un valore dato ora (-D, un preset)
# non ha.
if(DEFINED CACHE{ORDINA_FATTORE_ATTESE})
  get_property(aiuto_vecchio CACHE ORDINA_FATTORE_ATTESE PROPERTY HELPSTRING)
  if("$CACHE{ORDINA_FATTORE_ATTESE}" STREQUAL "1"
     AND aiuto_vecchio MATCHES "^Moltiplica le attese e i limiti delle prove")
    unset(ORDINA_FATTORE_ATTESE CACHE)
  else()
    message(FATAL_ERROR "ORDINA_FATTORE_ATTESE=$CACHE{ORDINA_FATTORE_ATTESE}: la variabile di cache ora si chiama ORDINA_LENTEZZA: -U ORDINA_FATTORE_ATTESE -D ORDINA_LENTEZZA=$CACHE{ORDINA_FATTORE_ATTESE}")
  endif()
endif()
set(ORDINA_LENTEZZA 1 CACHE STRING
  "Quante volte questa macchina e' piu' lenta di una a riposo: moltiplica il fattore delle attese di ogni strada; un intero da 1 a ${ORDINA_LENTEZZA_MASSIMA}")
if(NOT ORDINA_LENTEZZA MATCHES "^[1-9][0-9]*$"
   OR ORDINA_LENTEZZA GREATER ORDINA_LENTEZZA_MASSIMA)
  message(FATAL_ERROR "ORDINA_LENTEZZA=${ORDINA_LENTEZZA}: vuole un intero da 1 a ${ORDINA_LENTEZZA_MASSIMA}, perche' i limiti delle prove nell'ospite restino dentro una settimana")
endif()

# Il limite di ctest a riposo, quello dei testPresets di CMakePresets.json;
# ospite_avvio, che nell'ospite completa anche il prefisso, ha un po' di
# piu'.
set(ORDINA_LIMITE_A_RIPOSO 300)
set(ORDINA_LIMITE_AVVIO_A_RIPOSO 360)
# Il cliente dell'ospite (ospite.py) ha, dalla sua partenza, il limite di
# ctest meno questo margine, per l'avvio e l'uscita di Python con la
# macchina carica: vi sta anche la fermata dell'ospite, e il guasto lo dice
# lui, non ctest.
set(ORDINA_MARGINE_CTEST 30)

# Mette in VARIABILE il fattore delle attese per STRADA su questa macchina.
function(fattore_attese variabile strada)
  set(strade nativa wine nessuna qemu-user ospite)
  set(fattori 1 1 1 3 10)
  list(FIND strade "${strada}" posizione)
  if(posizione LESS 0)
    message(FATAL_ERROR "fattore_attese: strada ${strada} sconosciuta")
  endif()
  list(GET fattori ${posizione} fattore)
  math(EXPR fattore "${fattore} * ${ORDINA_LENTEZZA}")
  set(${variabile} ${fattore} PARENT_SCOPE)
endfunction()

# Alle PROVE che non hanno ancora un fattore da' quello di STRADA,
# nell'ambiente, e, se non ne hanno uno, il limite di ctest: quello a riposo
# per il fattore.
function(attese_delle_prove strada)
  fattore_attese(fattore ${strada})
  math(EXPR limite "${ORDINA_LIMITE_A_RIPOSO} * ${fattore}")
  foreach(prova IN LISTS ARGN)
    get_test_property(${prova} ENVIRONMENT ambiente)
    if(ambiente MATCHES "(^|;)ORDINA_FATTORE_ATTESE=")
      continue()
    endif()
    # ORDINA_PROVA nomina la prova nelle misure (bench/costo_ospite.py).
    set_property(TEST ${prova} APPEND PROPERTY ENVIRONMENT
      ORDINA_FATTORE_ATTESE=${fattore} ORDINA_PROVA=${prova})
    get_test_property(${prova} TIMEOUT limite_suo)
    if(NOT limite_suo)
      set_tests_properties(${prova} PROPERTIES TIMEOUT ${limite})
    endif()
  endforeach()
endfunction()
