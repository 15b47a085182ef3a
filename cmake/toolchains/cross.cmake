# Shared by the Arm cross builds (aarch64-linux-gnu.cmake, arm-linux-gnueabihf.cmake, which set
# PLINTH_CROSS_TRIPLET and include this): Debian's cross compilers and multiarch packages, with
# programs run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
if(PLINTH_CROSS_TRIPLET STREQUAL "arm-linux-gnueabihf")
  set(CMAKE_SYSTEM_PROCESSOR arm)
  set(plinth_qemu qemu-arm)
else()
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(plinth_qemu qemu-aarch64)
endif()
set(CMAKE_C_COMPILER ${PLINTH_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${PLINTH_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${PLINTH_CROSS_TRIPLET})

# Debian's multiarch layout: foreign libraries live in /usr/lib/<triplet> beside the host's,
# headers are shared. Search there for libraries, never among the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${PLINTH_CROSS_TRIPLET} /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${PLINTH_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# PLINTH_EMULATED tells the tests what qemu-user cannot do (threads after a fork, running
# another foreign program), so they skip it and say why.
set(CMAKE_CROSSCOMPILING_EMULATOR env PLINTH_EMULATED=1 ${plinth_qemu})
