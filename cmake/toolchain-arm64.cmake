# Cross-build for Debian arm64 with Debian's cross toolchain
# (crossbuild-essential-arm64) and the multiarch :arm64 libraries:
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
# Test programs run under qemu-aarch64-static (qemu-user-static), without -L: the
# binaries' loader and libraries are the multiarch ones in /lib/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ALARM_CLOCK_DEB_ARCH arm64 CACHE STRING "Debian architecture of the packages")

find_program(ALARM_CLOCK_QEMU qemu-aarch64-static)
if(ALARM_CLOCK_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ALARM_CLOCK_QEMU})
endif()

# Headers and libraries of the target only; programs (python3, gzip) of this machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
