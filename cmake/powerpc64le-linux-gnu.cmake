# Cross-builds for ppc64el:
#   cmake -S . -B build-ppc64el --toolchain cmake/powerpc64le-linux-gnu.cmake
set(HWRNG_CROSS_TRIPLET powerpc64le-linux-gnu)
set(HWRNG_CROSS_QEMU qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
