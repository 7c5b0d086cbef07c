# 32-bit little-endian MIPS: the device.
#   cmake -S . -B build-mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mipsel-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(FENLOW_MIPS_TRIPLET mipsel-linux-gnu)
set(FENLOW_MIPS_QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mips-common.cmake)
