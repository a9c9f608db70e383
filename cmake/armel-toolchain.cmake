# Cross-build for Debian bookworm armel (32-bit ARM, soft float) with Debian's
# arm-linux-gnueabi toolchain and a sysroot made by scripts/armel-sysroot.sh:
#   cmake -S . -B build-armel -DCMAKE_TOOLCHAIN_FILE=cmake/armel-toolchain.cmake \
#         -DQUOLVA_ARMEL_SYSROOT=<the path that script prints>
# Tests run under qemu-arm with the sysroot as its library root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)

if(NOT QUOLVA_ARMEL_SYSROOT)
  set(QUOLVA_ARMEL_SYSROOT "$ENV{QUOLVA_ARMEL_SYSROOT}")
endif()
if(NOT IS_DIRECTORY "${QUOLVA_ARMEL_SYSROOT}/usr/include")
  message(FATAL_ERROR "QUOLVA_ARMEL_SYSROOT must name a sysroot made by scripts/armel-sysroot.sh")
endif()
# Passed on to the compiler checks CMake makes in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUOLVA_ARMEL_SYSROOT)

set(CMAKE_SYSROOT "${QUOLVA_ARMEL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${QUOLVA_ARMEL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)

# GCC notes on every std::vector<T>::iterator argument that its passing changed in
# GCC 7.1 (ARM's ABI note, of no concern to code built with one compiler).
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# The compiler brings its own C++ and C library headers and searches the sysroot's
# usr/include/arm-linux-gnueabi and usr/include after them. The linker is told where
# the libraries' own dependencies are.
set(_armel_lib "${QUOLVA_ARMEL_SYSROOT}/usr/lib/arm-linux-gnueabi")
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-L${_armel_lib} -Wl,-rpath-link,${_armel_lib} -Wl,-rpath-link,${QUOLVA_ARMEL_SYSROOT}/lib/arm-linux-gnueabi")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT}")

# Test programs run under the emulator.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L "${QUOLVA_ARMEL_SYSROOT}")
