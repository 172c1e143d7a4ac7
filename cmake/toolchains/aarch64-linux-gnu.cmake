# Cross build for aarch64-linux-gnu boards with Debian's cross compilers
# (g++-aarch64-linux-gnu).  Test programs run under qemu-user with the
# target's libraries from /usr/aarch64-linux-gnu.  GoogleTest comes from the
# Debian multiarch package libgtest-dev:arm64 (scripts/deps.sh cross).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(RFID_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Target headers and libraries: the cross sysroot, and the multiarch
# directories of Debian packages installed for the target architecture.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(RFID_QEMU qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${RFID_QEMU};-L;/usr/aarch64-linux-gnu")
