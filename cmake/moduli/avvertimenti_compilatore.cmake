# Gli avvertimenti del compilatore, in un posto solo: li ha ogni bersaglio
# che collega avvertimenti_compilatore.  Che fermino la compilazione lo
# decide CMAKE_COMPILE_WARNING_AS_ERROR.

add_library(avvertimenti_compilatore INTERFACE)
target_compile_options(avvertimenti_compilatore INTERFACE
  "$<$<CXX_COMPILER_ID:GNU,Clang,AppleClang>:-Wall;-Wextra;-Wpedantic;-Wconversion;-Wshadow>"
  "$<$<CXX_COMPILER_ID:MSVC>:/W4>")
