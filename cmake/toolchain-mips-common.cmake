# Shared part of the 32-bit MIPS toolchains (Debian cross compilers).
# The including file sets FENLOW_MIPS_TRIPLET (mipsel-linux-gnu or
# mips-linux-gnu) and FENLOW_MIPS_QEMU (qemu-mipsel or qemu-mips).
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${FENLOW_MIPS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${FENLOW_MIPS_TRIPLET}-g++)

# Headers and libraries come from the target's sysroot, programs from the host.
# FENLOW_MIPS_SYSROOT adds folders that hold the target's libraries beside
# the cross compiler's own (the unpacked Debian packages and the libtorrent
# build of scripts/build-daemon-mipsel).
set(CMAKE_FIND_ROOT_PATH /usr/${FENLOW_MIPS_TRIPLET} ${FENLOW_MIPS_SYSROOT})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FENLOW_MIPS_SYSROOT)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest and the end-to-end harness run target programs through qemu-user;
# -L lets dynamically linked test programs find the target's loader and libc.
find_program(FENLOW_QEMU ${FENLOW_MIPS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${FENLOW_QEMU} -L /usr/${FENLOW_MIPS_TRIPLET})

# 64-bit file offsets and time_t come from the project itself (CMakeLists.txt).

# The router has no C++ runtime to share: everything is linked statically
# (also the test programs, so qemu needs no target libraries at run time).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The device build is built for size; optimised builds are stripped at link
# time (a Debug build keeps its symbols for gdb-multiarch).
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE MinSizeRel CACHE STRING "Build type")
endif()
set(CMAKE_EXE_LINKER_FLAGS_MINSIZEREL_INIT "-s")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
