# Cross build for arm-linux-gnueabihf boards with Debian's cross compilers
# (g++-arm-linux-gnueabihf).  Test programs run under qemu-arm (package
# qemu-user, needed only for the tests) with the target's libraries from
# /usr/arm-linux-gnueabihf.  GoogleTest comes from the
# Debian multiarch package libgtest-dev:armhf (scripts/deps.sh cross).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(RFID_CROSS_TRIPLET arm-linux-gnueabihf)
set(RFID_QEMU_NAME qemu-arm)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
