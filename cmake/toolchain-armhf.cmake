# SPDX-License-Identifier: Apache-2.0
# Cross build for the recorder's 32-bit ARM (hard-float) with Debian's
# g++-arm-linux-gnueabihf and the armhf libcurl and Mini-XML installed through
# multiarch. Test programs run under qemu-user (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Libraries and headers come from the multiarch folders; programs from the host.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must see only the armhf .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_program(QEMU_ARM_STATIC qemu-arm-static)
if(QEMU_ARM_STATIC)
  # No -L: the multiarch armhf libraries in the host root match the ones the
  # build links against (the cross folder's older libc crashes threads).
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_ARM_STATIC})
endif()
