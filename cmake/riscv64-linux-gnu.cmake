# Cross-builds for riscv64:
#   cmake -S . -B build-riscv64 --toolchain cmake/riscv64-linux-gnu.cmake
set(HWRNG_CROSS_TRIPLET riscv64-linux-gnu)
set(HWRNG_CROSS_QEMU qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
