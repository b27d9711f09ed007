# Cross-builds for arm64 with Debian's cross compiler:
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake
# Its tests run under qemu-aarch64 where that is installed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
find_program(HWRNG_CROSS_CXX aarch64-linux-gnu-g++)
if(NOT HWRNG_CROSS_CXX)
	message(FATAL_ERROR "no aarch64-linux-gnu-g++: apt-get install g++-aarch64-linux-gnu")
endif()
set(CMAKE_CXX_COMPILER ${HWRNG_CROSS_CXX})
find_program(HWRNG_CROSS_EMULATOR qemu-aarch64)
if(HWRNG_CROSS_EMULATOR)
	set(CMAKE_CROSSCOMPILING_EMULATOR ${HWRNG_CROSS_EMULATOR})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
