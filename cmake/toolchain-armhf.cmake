# Cross-build for Debian armhf with Debian's cross toolchain
# (crossbuild-essential-armhf) and the multiarch :armhf libraries:
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
# Test programs run under qemu-arm-static (qemu-user-static), without -L: the
# binaries' loader and libraries are the multiarch ones in /lib/arm-linux-gnueabihf.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(ALARM_CLOCK_DEB_ARCH armhf CACHE STRING "Debian architecture of the packages")

find_program(ALARM_CLOCK_QEMU qemu-arm-static)
if(ALARM_CLOCK_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ALARM_CLOCK_QEMU})
endif()

# Headers and libraries of the target only; programs (python3, gzip) of this machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
