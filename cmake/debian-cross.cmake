# What the cross-compiling toolchain files share: Debian's cross compilers
# for DEPTHOS_TRIPLE (set by the file that includes this one), the cross C
# library in /usr/DEPTHOS_TRIPLE, and qemu-user (qemu-CMAKE_SYSTEM_PROCESSOR)
# to run the programs and the tests.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${DEPTHOS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${DEPTHOS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${DEPTHOS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(DEPTHOS_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR})
if(DEPTHOS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DEPTHOS_QEMU} -L /usr/${DEPTHOS_TRIPLE})
endif()
