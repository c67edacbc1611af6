# SPDX-License-Identifier: Apache-2.0
# Cross build for 32-bit ARM Linux with hardware floating point, as the
# target devices run.  Binaries are linked statically so that they run on the
# device (and under qemu-arm-static) without the target's libraries.
#
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# Needs g++-arm-linux-gnueabihf and qemu-user-static (device/setup.sh
# installs both).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(IMGWRITE_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${IMGWRITE_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${IMGWRITE_CROSS_TRIPLE}-g++)

# Libraries and headers come from the cross sysroot only; build tools from the
# host.
set(CMAKE_FIND_ROOT_PATH /usr/${IMGWRITE_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# binfmt_misc is not relied on: CTest and gtest_discover_tests start the test
# binaries through the emulator explicitly.
find_program(IMGWRITE_QEMU_ARM qemu-arm-static)
if(IMGWRITE_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${IMGWRITE_QEMU_ARM})
else()
  message(WARNING "qemu-arm-static not found: cross-built tests cannot run on this host")
endif()
