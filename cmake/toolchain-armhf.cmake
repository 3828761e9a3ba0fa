# Cross-build for 32-bit ARMv7 boards (armhf) on a Debian 12 machine with the armhf architecture
# added (dpkg --add-architecture armhf), crossbuild-essential-armhf and the :armhf -dev packages:
#
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# Target libraries and headers come from Debian's multiarch tree (/usr/lib/arm-linux-gnueabihf,
# /usr/include/arm-linux-gnueabihf); the compiler finds the target headers by itself. Only
# programs (python3, pkg-config, qemu) come from the host. With qemu-user-static installed, ctest
# runs the tests under qemu-arm.
#
# The device's libraries were built with a 32-bit time_t; -D_TIME_BITS=64 would change the layout
# of their structures, so our own time arithmetic stays in 64-bit types instead.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KORVANE_TARGET_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${KORVANE_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KORVANE_TARGET_TRIPLET}-g++)
# GCC notes, at every std::vector of 8-byte-aligned elements, that GCC 7.1 changed how such
# arguments are passed; nothing here links with code built before GCC 7.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
# Multiarch: the target's libraries live below the same root as the host's, in their own
# subdirectory, which CMake searches by this name (and the host's x86_64 one never).
set(CMAKE_LIBRARY_ARCHITECTURE ${KORVANE_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Package registries name build trees of the host's own builds.
set(CMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY OFF)
set(CMAKE_FIND_USE_PACKAGE_REGISTRY OFF)

# Debian has no arm-linux-gnueabihf-pkg-config: the host's, pointed at the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KORVANE_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

find_program(KORVANE_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(KORVANE_QEMU_ARM)
  # The target's loader and libraries are the multiarch ones (/lib/ld-linux-armhf.so.3 from
  # libc6:armhf), as on a board. Not -L /usr/arm-linux-gnueabihf: its C library, loaded beside
  # the multiarch one, crashes every program at its second thread.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVANE_QEMU_ARM})
endif()
