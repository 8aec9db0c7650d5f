# Parte comune delle toolchain per Windows con i compilatori mingw-w64 di Debian.
# Le varianti -posix hanno std::mutex, che serve a GoogleTest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${ORDINA_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORDINA_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ORDINA_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ORDINA_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Ogni .exe deve bastare a se stesso: senza -static chiederebbe
# libwinpthread-1.dll, libstdc++ e libgcc accanto a se'.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Le prove girano sotto Wine, con il caricatore della larghezza del
# programma: Debian mette i caricatori fuori dal PATH, dove il comando wine
# sceglierebbe da se'.
find_program(ORDINA_WINE ${ORDINA_NOME_WINE} HINTS /usr/lib/wine)
if(ORDINA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORDINA_WINE})
endif()
