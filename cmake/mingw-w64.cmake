# Cross-compiling for 64-bit Windows with Debian's mingw-w64:
#   cmake -S . -B build-windows --toolchain cmake/mingw-w64.cmake
# The -posix compilers are used: the win32 thread model has no std::thread.
# The tests run under wine (see the top CMakeLists.txt).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DEPTHOS_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DEPTHOS_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DEPTHOS_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${DEPTHOS_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${DEPTHOS_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
