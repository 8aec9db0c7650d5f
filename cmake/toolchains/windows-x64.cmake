# Windows a 64 bit: la build che si prova sotto wine64.
set(ORDINA_MINGW x86_64-w64-mingw32)
set(ORDINA_SUFFISSO_MINGW x86-64)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
