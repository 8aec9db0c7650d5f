# Avvisi del compilatore e sanitizzatori, in un posto solo.  Che gli avvisi
# fermino la compilazione lo decide CMAKE_COMPILE_WARNING_AS_ERROR.

option(ORDINA_SANITIZZATORI "Compila con AddressSanitizer e UBSan" OFF)

set(compilatore_gnu "$<CXX_COMPILER_ID:GNU,Clang,AppleClang>")

if(ORDINA_SANITIZZATORI)
  # Per tutto il progetto, GoogleTest compreso: un errore ferma subito la prova.
  add_compile_options(
    "$<${compilatore_gnu}:-fsanitize=address,undefined;-fno-sanitize-recover=all;-fno-omit-frame-pointer>")
  add_link_options("$<${compilatore_gnu}:-fsanitize=address,undefined>")
endif()

function(applica_avvisi bersaglio)
  target_compile_options(${bersaglio} PRIVATE
    "$<${compilatore_gnu}:-Wall;-Wextra;-Wpedantic;-Wconversion;-Wshadow>"
    "$<$<CXX_COMPILER_ID:MSVC>:/W4>")
endfunction()
