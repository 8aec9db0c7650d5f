# Il programma che si distribuisce: Windows a 32 bit.
set(ORDINA_MINGW i686-w64-mingw32)
set(ORDINA_SUFFISSO_MINGW i686)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
