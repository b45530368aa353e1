# Cross build for the board (ARMv7, hard float) with Debian's cross compiler
# and the armhf development packages of multiarch (deps/install-armhf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# Multiarch keeps the board's libraries beside the host's under /usr: search
# /usr/lib/arm-linux-gnueabihf and the cross compiler's own tree for
# libraries, headers and CMake packages, the host alone for programs.
# Net-SNMP's armhf headers live apart (deps/armhf/netsnmp-dev).
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /opt/pdu-armhf/netsnmp /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config for the board's .pc files (pkgconf:armhf).
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "pkg-config for armhf")

# GCC notes every std:: call whose argument passing changed in GCC 7.1 on ARM;
# the board runs nothing built by an older one, so the note says nothing.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Tests and try_run run the board's programs under user-mode emulation. No -L
# /usr/arm-linux-gnueabihf: the run-time libraries all come from multiarch
# (libc6:armhf beside libcjson1:armhf ...), and the cross compiler's own copy
# of the C library is another build, whose loader crashes with multiarch's libc.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static)
