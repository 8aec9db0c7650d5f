# Come si costruisce cio' che si distribuisce, in un posto solo: le
# protezioni che ogni piattaforma si aspetta da un programma e nessuna data
# o percorso della build dentro i file.  Due bersagli da collegare:
# protezioni, per ogni sorgente che finisce nel programma distribuito, e
# protezioni_programma, per il programma stesso, che le ha anche al
# collegamento.  Sono due perche' una libreria statica passa le opzioni di
# collegamento a chi la usa, prove comprese.

add_library(protezioni INTERFACE)
add_library(protezioni_programma INTERFACE)
target_link_libraries(protezioni_programma INTERFACE protezioni)

if(WIN32)
  # Sulle due build Windows: niente ora del collegamento nell'intestazione
  # PE, e Windows 7 (6.1) come versione minima, come dichiara il manifesto:
  # una versione piu' vecchia rifiuta il programma con un suo messaggio,
  # invece di fermarsi su GetTickCount64.  ASLR (anche a 64 bit pieno) e
  # DEP li mette gia' binutils, e le prove controllano che restino.
  target_link_options(protezioni_programma INTERFACE
    -Wl,--no-insert-timestamp
    -Wl,--major-os-version,6,--minor-os-version,1
    -Wl,--major-subsystem-version,6,--minor-subsystem-version,1)
endif()

if(NOT ORDINA_DISTRIBUZIONE)
  return()
endif()

if(WIN32)
  target_compile_options(protezioni INTERFACE
    -fstack-protector-strong -D_FORTIFY_SOURCE=2)
  # Senza, il collegamento a 32 bit non trova __stack_chk_fail.
  target_link_options(protezioni_programma INTERFACE -fstack-protector-strong -s)
else()
  # Come chiede Debian per ogni programma, e in piu' un file solo che parte
  # ovunque senza caricare libstdc++ o altre librerie: statico, ma
  # rilocabile (static-pie), cosi' che ASLR valga anche per lui.
  # I salti indiretti si proteggono con le istruzioni di ciascun
  # processore: CET su x86-64, BTI e PAC su ARM a 64 bit.
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(protezione_salti -mbranch-protection=standard)
  else()
    set(protezione_salti -fcf-protection)
  endif()
  target_compile_options(protezioni INTERFACE
    -fPIE -fstack-protector-strong -D_FORTIFY_SOURCE=2
    -fstack-clash-protection ${protezione_salti})
  target_link_options(protezioni_programma INTERFACE
    -static-pie -s -Wl,-z,relro,-z,now -Wl,-z,noexecstack)
endif()
