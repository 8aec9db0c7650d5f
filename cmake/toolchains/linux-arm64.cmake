# Linux per ARM a 64 bit (Raspberry Pi OS, Debian e Ubuntu arm64) con il
# compilatore incrociato di Debian.  I programmi si provano sotto qemu-user;
# quelli collegati dinamicamente, come le prove di GoogleTest, vi trovano le
# librerie arm64 di Debian.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ORDINA_TRIPLETTA aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/../moduli/requisiti.cmake)
set(ORDINA_PREREQUISITO_COMPILATORE g++-${ORDINA_TRIPLETTA})
richiedi(CMAKE_CXX_COMPILER ${ORDINA_TRIPLETTA}-g++ ${ORDINA_PREREQUISITO_COMPILATORE})

set(CMAKE_FIND_ROOT_PATH /usr/${ORDINA_TRIPLETTA})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Le prove girano sotto qemu-user: senza prove non serve.
if(NOT DEFINED BUILD_TESTING OR BUILD_TESTING)
  richiedi(ORDINA_QEMU qemu-aarch64 qemu-user)
endif()
if(ORDINA_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORDINA_QEMU} -L /usr/${ORDINA_TRIPLETTA})
endif()
