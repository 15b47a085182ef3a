# Cross build for 32-bit Arm Linux (armhf, as Android's 32-bit services run) with Debian's
# g++-arm-linux-gnueabihf and multiarch armhf packages; programs run under qemu-arm from qemu-user.
set(PLINTH_CROSS_TRIPLET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
# GCC notes that the way std::vector's iterators are passed changed in GCC 7.1: nothing here
# mixes code of older compilers.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
