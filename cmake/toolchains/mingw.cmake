# Parte comune delle toolchain per Windows con i compilatori mingw-w64 di Debian.
# Le varianti -posix hanno std::mutex, che serve a GoogleTest.
set(CMAKE_SYSTEM_NAME Windows)
include(${CMAKE_CURRENT_LIST_DIR}/../moduli/requisiti.cmake)
set(ORDINA_PREREQUISITO_COMPILATORE g++-mingw-w64-${ORDINA_SUFFISSO_MINGW})
richiedi(CMAKE_CXX_COMPILER ${ORDINA_MINGW}-g++-posix ${ORDINA_PREREQUISITO_COMPILATORE})
richiedi(CMAKE_C_COMPILER ${ORDINA_MINGW}-gcc-posix ${ORDINA_PREREQUISITO_COMPILATORE})
richiedi(CMAKE_RC_COMPILER ${ORDINA_MINGW}-windres ${ORDINA_PREREQUISITO_COMPILATORE})

set(CMAKE_FIND_ROOT_PATH /usr/${ORDINA_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Ogni .exe deve bastare a se stesso: senza -static chiederebbe
# libwinpthread-1.dll, libstdc++ e libgcc accanto a se'.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
