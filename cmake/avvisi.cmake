# Avvisi del compilatore e sanitizzatori, in un posto solo.

option(ORDINA_SANITIZZATORI "Compila con AddressSanitizer e UBSan" OFF)

if(ORDINA_SANITIZZATORI)
  # Per tutto il progetto, GoogleTest compreso: un errore ferma subito la prova.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

function(applica_avvisi bersaglio)
  target_compile_options(${bersaglio} PRIVATE
    -Wall -Wextra -Wpedantic -Wconversion -Wshadow)
  if(ORDINA_AVVISI_COME_ERRORI)
    set_target_properties(${bersaglio} PROPERTIES COMPILE_WARNING_AS_ERROR ON)
  endif()
endfunction()
