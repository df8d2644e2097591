# Cross-compiling for s390x Linux with Debian's g++-s390x-linux-gnu:
#   cmake -S . -B build-s390x --toolchain cmake/s390x-linux-gnu.cmake
# The programs and the tests run under qemu-user (Debian's qemu-user), which
# finds the cross C library in /usr/s390x-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(DEPTHOS_TRIPLE s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
