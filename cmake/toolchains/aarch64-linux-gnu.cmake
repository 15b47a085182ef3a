# Cross build for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu and multiarch arm64
# packages; programs run under qemu-aarch64 from qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Debian's multiarch layout: arm64 libraries live in /usr/lib/aarch64-linux-gnu beside the host's,
# headers are shared. Search there for libraries, never among the host's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# PLINTH_EMULATED tells the tests what qemu-user cannot do (threads after a fork, running
# another foreign program), so they skip it and say why.
set(CMAKE_CROSSCOMPILING_EMULATOR env PLINTH_EMULATED=1 qemu-aarch64)
