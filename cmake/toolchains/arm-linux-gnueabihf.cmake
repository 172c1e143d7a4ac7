# Cross build for arm-linux-gnueabihf boards with Debian's cross compilers
# (g++-arm-linux-gnueabihf).  Test programs run under qemu-user with the
# target's libraries from /usr/arm-linux-gnueabihf.  GoogleTest comes from the
# Debian multiarch package libgtest-dev:armhf (scripts/deps.sh cross).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(RFID_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# Target headers and libraries: the cross sysroot, and the multiarch
# directories of Debian packages installed for the target architecture.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(RFID_QEMU qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${RFID_QEMU};-L;/usr/arm-linux-gnueabihf")
