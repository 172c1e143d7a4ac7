# Shared part of the Debian cross toolchains.  The including file sets
# CMAKE_SYSTEM_PROCESSOR, RFID_CROSS_TRIPLET (the GNU triplet of Debian's
# g++-<triplet> package) and RFID_QEMU_NAME (the qemu-user program).
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${RFID_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${RFID_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${RFID_CROSS_TRIPLET})

# Target headers and libraries: the cross sysroot, and the multiarch
# directories of Debian packages installed for the target architecture.
set(CMAKE_FIND_ROOT_PATH /usr/${RFID_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under qemu-user (Debian package qemu-user) with the
# target's libraries.  Building needs only the cross compiler: without qemu
# the emulator stays unset, and the top CMakeLists.txt builds and registers
# no tests (and says so once).
find_program(RFID_QEMU ${RFID_QEMU_NAME})
if(RFID_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${RFID_QEMU};-L;/usr/${RFID_CROSS_TRIPLET}")
  # qemu-user 7.2 (Debian 12) hangs in a guest's first thread and fork on the
  # kernels of the CI machines; from qemu 8 (Debian 13: 10.0) they run, and
  # the tests that need them are built and run under it too.
  execute_process(COMMAND "${RFID_QEMU}" --version OUTPUT_VARIABLE _rfid_qemu_version ERROR_QUIET)
  set(RFID_EMULATOR_RUNS_THREADS OFF)
  if(_rfid_qemu_version MATCHES "version ([0-9]+)[.]" AND CMAKE_MATCH_1 GREATER_EQUAL 8)
    set(RFID_EMULATOR_RUNS_THREADS ON)
  endif()
endif()
