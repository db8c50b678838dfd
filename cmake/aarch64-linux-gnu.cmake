# Cross-compiles for arm64 Linux with Debian's cross compiler (g++-aarch64-linux-gnu), against
# an arm64 Debian root as the system root: its C and C++ libraries, Python headers and Eigen.
# scripts/arm64.sh makes that root and passes it as CRV_ARM64_ROOT, together with
# CRV_PYTHON_SOABI (read from the root's interpreter, which cannot run during configuration),
# Python_INCLUDE_DIR (the root's headers) and pybind11_DIR (header-only: the build machine's
# copy serves; so does its interpreter, which CMake finds for pybind11 but does not run).
#
#   cmake -S . -B build/arm64 --toolchain cmake/aarch64-linux-gnu.cmake \
#         -DCRV_ARM64_ROOT=/path/to/root -DCRV_PYTHON_SOABI=cpython-311-aarch64-linux-gnu \
#         -DPython_INCLUDE_DIR=/path/to/root/usr/include/python3.11 -Dpybind11_DIR=...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# try_compile projects (FindOpenMP's) see the root too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CRV_ARM64_ROOT)
if(NOT CRV_ARM64_ROOT AND DEFINED ENV{CRV_ARM64_ROOT})
  set(CRV_ARM64_ROOT "$ENV{CRV_ARM64_ROOT}")
endif()
if(NOT CRV_ARM64_ROOT OR NOT EXISTS "${CRV_ARM64_ROOT}/usr/include")
  message(FATAL_ERROR "CRV_ARM64_ROOT must name an arm64 Debian root with its headers "
                      "(scripts/test-arm64.sh makes one), got '${CRV_ARM64_ROOT}'")
endif()
set(CMAKE_SYSROOT "${CRV_ARM64_ROOT}")

# Libraries and headers from the root only; programs (and pybind11's CMake files, passed by
# path) from the build machine.
set(CMAKE_FIND_ROOT_PATH "${CRV_ARM64_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
