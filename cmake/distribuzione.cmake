# Come si costruisce cio' che si distribuisce, in un posto solo: le
# protezioni che ogni piattaforma si aspetta da un programma e nessuna data
# o percorso della build dentro i file.

# Per bersagli che finiscono nel programma distribuito: librerie e programma.
function(prepara_distribuzione bersaglio)
  get_target_property(tipo ${bersaglio} TYPE)
  if(WIN32 AND tipo STREQUAL "EXECUTABLE")
    # Sulle due build Windows: niente ora del collegamento nell'intestazione
    # PE, e Windows 7 (6.1) come versione minima, come dichiara il manifesto:
    # una versione piu' vecchia rifiuta il programma con un suo messaggio,
    # invece di fermarsi su GetTickCount64.  ASLR (anche a 64 bit pieno) e
    # DEP li mette gia' binutils, e le prove controllano che restino.
    target_link_options(${bersaglio} PRIVATE
      -Wl,--no-insert-timestamp
      -Wl,--major-os-version,6,--minor-os-version,1
      -Wl,--major-subsystem-version,6,--minor-subsystem-version,1)
  endif()
  if(NOT ORDINA_DISTRIBUZIONE)
    return()
  endif()

  if(WIN32)
    target_compile_options(${bersaglio} PRIVATE
      -fstack-protector-strong -D_FORTIFY_SOURCE=2)
    if(tipo STREQUAL "EXECUTABLE")
      # Senza, il collegamento a 32 bit non trova __stack_chk_fail.
      target_link_options(${bersaglio} PRIVATE -fstack-protector-strong -s)
    endif()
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
    target_compile_options(${bersaglio} PRIVATE
      -fPIE -fstack-protector-strong -D_FORTIFY_SOURCE=2
      -fstack-clash-protection ${protezione_salti})
    if(tipo STREQUAL "EXECUTABLE")
      target_link_options(${bersaglio} PRIVATE
        -static-pie -s -Wl,-z,relro,-z,now -Wl,-z,noexecstack)
      # Come dh_strip: la sezione .comment dice solo con che compilatore.
      add_custom_command(TARGET ${bersaglio} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment $<TARGET_FILE:${bersaglio}>
        VERBATIM)
    endif()
  endif()
endfunction()
