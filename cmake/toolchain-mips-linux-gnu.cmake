# 32-bit big-endian MIPS: proves that the panel reads the device's
# little-endian records the same on a host of the other byte order.
#   cmake -S . -B build-mips -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mips-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR mips)
set(FENLOW_MIPS_TRIPLET mips-linux-gnu)
set(FENLOW_MIPS_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mips-common.cmake)
