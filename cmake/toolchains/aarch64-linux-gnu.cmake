# Cross build for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu and multiarch arm64
# packages; programs run under qemu-aarch64 from qemu-user.
set(PLINTH_CROSS_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
