# Cross-builds for s390x:
#   cmake -S . -B build-s390x --toolchain cmake/s390x-linux-gnu.cmake
set(HWRNG_CROSS_TRIPLET s390x-linux-gnu)
set(HWRNG_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
