# Cross-compiling for aarch64 Linux with Debian's g++-aarch64-linux-gnu:
#   cmake -S . -B build-aarch64 --toolchain cmake/aarch64-linux-gnu.cmake
# The programs and the tests run under qemu-user (Debian's qemu-user), which
# finds the cross C library in /usr/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(DEPTHOS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${DEPTHOS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${DEPTHOS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${DEPTHOS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(DEPTHOS_QEMU qemu-aarch64)
if(DEPTHOS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DEPTHOS_QEMU} -L /usr/${DEPTHOS_TRIPLE})
endif()
