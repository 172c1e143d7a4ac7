# The emulator's preload libraries (librc522sim, librc522rec), loaded into a
# program with LD_PRELOAD by rc522-sim, which picks the one of the program's
# architecture.  Set here once for both:
#   RFID_PRELOAD_ARCH    the architecture in the file name (librc522sim-x86_64.so,
#                        -aarch64, -armhf, -i386), so that the native and the
#                        cross builds install theirs side by side;
#   RFID_PRELOAD_LIBDIR  where they are installed: Debian's multiarch folder
#                        lib/TRIPLET/rc522-sim (the Multi-Arch: same package
#                        rc522-sim-preload), lib/rc522-sim without a triplet;
#                        rc522-sim looks there first.
#
# rfid_add_preload(<target> NAME <name> MAP <version script> DIRECTORY <dir>
#                  COMPONENT <component> SOURCES <file>...)
# builds lib<name>-ARCH.so into <dir> (rc522-sim finds it next to itself, or
# next to the library given with --preload), exporting only the symbols of the
# version script, its sources compiled without _FILE_OFFSET_BITS/_TIME_BITS
# (the C library headers must declare the plain open/ioctl/nanosleep symbols
# the library defines), linked with sim_interpose (the interposed entry points,
# emulator/common/interpose.h; each library its own copy), and installs it into
# RFID_PRELOAD_LIBDIR.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(RFID_PRELOAD_ARCH x86_64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(RFID_PRELOAD_ARCH aarch64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(RFID_PRELOAD_ARCH armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^i[3-6]86$")
  set(RFID_PRELOAD_ARCH i386)
else()
  message(FATAL_ERROR "no preload library name for CMAKE_SYSTEM_PROCESSOR=\"${CMAKE_SYSTEM_PROCESSOR}\" "
                      "(known: x86_64, aarch64, arm, i686)")
endif()

# For every source that defines C library symbols (also in a static library
# linked into a preload library).
set(RFID_PRELOAD_COMPILE_OPTIONS -U_FILE_OFFSET_BITS -U_TIME_BITS)

if(CMAKE_LIBRARY_ARCHITECTURE)
  set(RFID_PRELOAD_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}/rc522-sim")
else()
  set(RFID_PRELOAD_LIBDIR "lib/rc522-sim")
endif()

function(rfid_add_preload target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;MAP;DIRECTORY;COMPONENT" "SOURCES")
  if(NOT arg_NAME OR NOT arg_MAP OR NOT arg_DIRECTORY OR NOT arg_COMPONENT OR NOT arg_SOURCES
     OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "rfid_add_preload(${target} NAME <name> MAP <file> DIRECTORY <dir> "
                        "COMPONENT <component> SOURCES <file>...)")
  endif()
  add_library(${target} SHARED ${arg_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${arg_NAME}-${RFID_PRELOAD_ARCH}"
    LIBRARY_OUTPUT_DIRECTORY "${arg_DIRECTORY}"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${arg_MAP}")
  target_link_options(${target} PRIVATE "-Wl,--version-script=${arg_MAP}" "-Wl,--no-undefined")
  target_compile_options(${target} PRIVATE ${RFID_PRELOAD_COMPILE_OPTIONS})
  target_link_libraries(${target} PRIVATE sim_interpose)
  install(TARGETS ${target} LIBRARY DESTINATION "${RFID_PRELOAD_LIBDIR}" COMPONENT ${arg_COMPONENT})
endfunction()
