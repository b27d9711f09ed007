# Cross-builds for arm64:
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake
set(HWRNG_CROSS_TRIPLET aarch64-linux-gnu)
set(HWRNG_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
