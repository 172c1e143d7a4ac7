# Cross build for aarch64-linux-gnu boards with Debian's cross compilers
# (g++-aarch64-linux-gnu).  Test programs run under qemu-aarch64 (package
# qemu-user, needed only for the tests) with the target's libraries from
# /usr/aarch64-linux-gnu.  GoogleTest comes from the
# Debian multiarch package libgtest-dev:arm64 (scripts/deps.sh cross).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(RFID_CROSS_TRIPLET aarch64-linux-gnu)
set(RFID_QEMU_NAME qemu-aarch64)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
