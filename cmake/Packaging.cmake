# Installation of what a board needs besides the programs (systemd unit,
# udev rule, sudoers example, documentation) and Debian packages via CPack.
#
#   cmake -S . -B build && cmake --build build -j && (cd build && cpack -G DEB)
#
# gives two packages for the architecture of the toolchain, laid out under /usr:
#   rc522-tools  the five programs, rfid_launcher.service, the udev rule, the
#                sudoers example and the documentation (for the board);
#   rc522-sim    the emulator (rc522-sim and its preload library), for
#                development machines and CI; it recommends rc522-tools.
# Components: rfid_tools (programs and the files below) and Unspecified go
# into rc522-tools, rc522_sim (emulator/device) into rc522-sim.

set(RFID_GROUP "rfid" CACHE STRING "Group that owns the reader's device nodes (udev rule) and runs rfid_launcher.service")
set(RFID_USER "rfid" CACHE STRING "Unprivileged system user of rfid_launcher.service")
set(RFID_PACKAGE_MAINTAINER "rc522-tools maintainers <rc522-tools@localhost>" CACHE STRING
    "Maintainer field of the Debian packages")
set(RFID_DEB_ARCH "" CACHE STRING "Debian architecture of the packages (empty: derived from CMAKE_SYSTEM_PROCESSOR)")

foreach(_name RFID_GROUP RFID_USER)
  if(NOT ${_name} MATCHES "^[a-z_][a-z0-9_-]*$")
    message(FATAL_ERROR "Bad build setting ${_name}=\"${${_name}}\": expected a user/group name of "
                        "lower-case letters, digits, '_' and '-', starting with a letter or '_'. "
                        "Set it with -D${_name}=... or in the CMake cache.")
  endif()
endforeach()

set(RFID_TOOLS_PACKAGE rc522-tools)
set(RFID_SIM_PACKAGE rc522-sim)
set(RFID_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/${RFID_TOOLS_PACKAGE}")
set(RFID_UNIT_DIR "lib/systemd/system")
set(RFID_UDEV_DIR "lib/udev/rules.d")
set(RFID_UDEV_RULES_FILE "70-rc522-tools.rules")
set(RFID_SUDOERS_FILE "rfid_launcher.sudoers")
# The unit names absolute paths under the prefix that the files are installed
# to, which `cmake --install --prefix` and cpack (/usr) may change after the
# configure step: they are filled in at install time (see below).
set(RFID_FULL_BINDIR "%INSTALL_PREFIX%/${CMAKE_INSTALL_BINDIR}")
set(RFID_FULL_DOCDIR "%INSTALL_PREFIX%/${RFID_DOCDIR}")

# udev matches a node by its kernel name, the last part of its /dev path.
get_filename_component(RFID_SPI_KERNEL "${RFID_SPI_DEVICE}" NAME)
get_filename_component(RFID_I2C_KERNEL "${RFID_I2C_DEVICE}" NAME)
get_filename_component(RFID_CHARDEV_KERNEL "${RFID_CHARDEV}" NAME)

set(_pkg_in "${CMAKE_CURRENT_LIST_DIR}/../packaging")
set(_pkg_out "${CMAKE_BINARY_DIR}/packaging")
configure_file("${_pkg_in}/rfid_launcher.service.in" "${_pkg_out}/rfid_launcher.service.tmpl" @ONLY)
configure_file("${_pkg_in}/rc522-tools.rules.in" "${_pkg_out}/${RFID_UDEV_RULES_FILE}" @ONLY)
foreach(_script postinst prerm postrm)
  configure_file("${_pkg_in}/${_script}.in" "${_pkg_out}/deb/${_script}" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()

# The sudoers example needs the script path out of the launcher's prefix,
# which has the form "sudo sh <script> ".  Its characters are kept to a set
# that needs no quoting in sudoers; '.' and '+' become bracket expressions
# in the argument pattern.
if(RFID_LAUNCHER_PREFIX MATCHES "^sudo +sh +(/[A-Za-z0-9_./+-]+) +$")
  set(RFID_SCRIPT "${CMAKE_MATCH_1}")
  string(REPLACE "." "[.]" RFID_SCRIPT_REGEX "${RFID_SCRIPT}")
  string(REPLACE "+" "[+]" RFID_SCRIPT_REGEX "${RFID_SCRIPT_REGEX}")
  configure_file("${_pkg_in}/rfid_launcher.sudoers.in" "${_pkg_out}/${RFID_SUDOERS_FILE}" @ONLY)
  install(FILES "${_pkg_out}/${RFID_SUDOERS_FILE}" DESTINATION "${RFID_DOCDIR}/examples" COMPONENT rfid_tools)
else()
  file(REMOVE "${_pkg_out}/${RFID_SUDOERS_FILE}")
  message(STATUS "No sudoers example: RFID_LAUNCHER_PREFIX \"${RFID_LAUNCHER_PREFIX}\" is not of the form "
                 "\"sudo sh /absolute/script \" (characters A-Z a-z 0-9 _ . / + -); write the rule by hand.")
endif()

install(CODE "
  file(READ \"${_pkg_out}/rfid_launcher.service.tmpl\" _rfid_unit)
  string(REPLACE \"%INSTALL_PREFIX%\" \"\${CMAKE_INSTALL_PREFIX}\" _rfid_unit \"\${_rfid_unit}\")
  file(WRITE \"${_pkg_out}/install/rfid_launcher.service\" \"\${_rfid_unit}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${RFID_UNIT_DIR}\" TYPE FILE
       FILES \"${_pkg_out}/install/rfid_launcher.service\")
" COMPONENT rfid_tools)
install(FILES "${_pkg_out}/${RFID_UDEV_RULES_FILE}" DESTINATION "${RFID_UDEV_DIR}" COMPONENT rfid_tools)
install(FILES "${CMAKE_CURRENT_LIST_DIR}/../README.md" DESTINATION "${RFID_DOCDIR}" COMPONENT rfid_tools)
file(GLOB _rfid_docs "${CMAKE_CURRENT_LIST_DIR}/../docs/*.md")
if(_rfid_docs)
  install(FILES ${_rfid_docs} DESTINATION "${RFID_DOCDIR}" COMPONENT rfid_tools)
endif()

# ---- Debian architecture from the toolchain ----
if(RFID_DEB_ARCH)
  set(_deb_arch "${RFID_DEB_ARCH}")
else()
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _proc)
  if(_proc MATCHES "^(x86_64|amd64)$")
    set(_deb_arch amd64)
  elseif(_proc MATCHES "^(aarch64|arm64)")
    set(_deb_arch arm64)
  elseif(_proc MATCHES "^arm")
    # arm-linux-gnueabihf (hard float) is Debian's armhf; soft float is armel.
    if("${CMAKE_LIBRARY_ARCHITECTURE};${CMAKE_CXX_COMPILER}" MATCHES "gnueabi([^h]|$)")
      set(_deb_arch armel)
    else()
      set(_deb_arch armhf)
    endif()
  elseif(_proc MATCHES "^i[3-6]86$")
    set(_deb_arch i386)
  else()
    set(_deb_arch "${_proc}")
    message(WARNING "Packaging: no Debian architecture known for CMAKE_SYSTEM_PROCESSOR \"${CMAKE_SYSTEM_PROCESSOR}\"; "
                    "packages would be labelled \"${_proc}\". Set -DRFID_DEB_ARCH=<debian arch> to choose one.")
  endif()
endif()
set(RFID_DEB_ARCH_EFFECTIVE "${_deb_arch}" CACHE INTERNAL "Debian architecture of the packages")

# ---- CPack ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${RFID_TOOLS_PACKAGE}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${RFID_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# Programs and libraries go into the packages stripped (CMAKE_STRIP is the
# toolchain's strip in a cross build); the build tree keeps the debug information.
set(CPACK_STRIP_FILES TRUE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${_deb_arch}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RFID_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies are written out rather than found with dpkg-shlibdeps, which
# cannot see the target's libraries in a cross build; scripts/package-check.sh
# checks them against what the binaries need (DT_NEEDED, GLIBC_ versions).
set(_deb_cxx_runtime "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.0)")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME "${RFID_TOOLS_PACKAGE}")
# The programs need only the C library; on 32-bit arm also libgcc_s, for the
# EABI unwinder routines that the C++ compiler references.
set(_deb_tools_runtime "libc6 (>= 2.34)")
if(_deb_arch MATCHES "^arm(hf|el)$")
  string(APPEND _deb_tools_runtime ", libgcc-s1 (>= 3.5)")
endif()
# rc522-doctor, in this package too, needs the C++ runtime (exceptions, strings).
if(TARGET rc522-doctor)
  set(_deb_tools_runtime "${_deb_cxx_runtime}")
endif()
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "adduser, ${_deb_tools_runtime}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "sudo, udev")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA "${_pkg_out}/deb/postinst;${_pkg_out}/deb/prerm;${_pkg_out}/deb/postrm")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# The first line of each description is that package's synopsis.  CPack
# would put CPACK_PACKAGE_DESCRIPTION_SUMMARY in front of it unless that
# holds CPack's own default text, so it is set to exactly that.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
string(CONCAT CPACK_DEBIAN_TOOLS_DESCRIPTION
  "MFRC522 contactless reader programs for Linux boards\n"
  "rfid_spi_poll, rfid_i2c_poll, rfid_i2c_poll_lite and rfid_dev_poll poll a\n"
  "MIFARE Classic card once a second over spidev, i2c-dev or a kernel driver's\n"
  "character device; rfid_launcher runs a script through sudo for every card\n"
  "that answers. Includes a systemd unit for the launcher (installed disabled),\n"
  "a udev rule that gives the group ${RFID_GROUP} access to the reader's device\n"
  "nodes, and a sudoers example.")

set(CPACK_DEBIAN_SIM_PACKAGE_NAME "${RFID_SIM_PACKAGE}")
set(CPACK_DEBIAN_SIM_PACKAGE_DEPENDS "${_deb_cxx_runtime}")
set(CPACK_DEBIAN_SIM_PACKAGE_RECOMMENDS "${RFID_TOOLS_PACKAGE}")
string(CONCAT CPACK_DEBIAN_SIM_DESCRIPTION
  "Emulator of the MFRC522 reader chip and of MIFARE Classic cards\n"
  "rc522-sim runs the unmodified rc522-tools programs on any Linux machine\n"
  "against an emulated chip and emulated cards (card dumps, fault scenarios),\n"
  "through a preloaded library that stands in for the spidev, i2c-dev and\n"
  "character devices.")

include(CPack)
cpack_add_component_group(tools DISPLAY_NAME "${RFID_TOOLS_PACKAGE}")
cpack_add_component_group(sim DISPLAY_NAME "${RFID_SIM_PACKAGE}")
cpack_add_component(rfid_tools GROUP tools)
cpack_add_component(Unspecified GROUP tools)
cpack_add_component(rc522_sim GROUP sim)

# ---- Package content check (scripts/package-check.sh builds the packages
# with cpack into a scratch folder and checks them) ----
# Programs that exist in this configuration must be in the packages.
set(_expected "")
foreach(_prog rfid_spi_poll rfid_i2c_poll rfid_i2c_poll_lite rfid_dev_poll rfid_launcher rc522-sim)
  if(TARGET ${_prog})
    string(APPEND _expected "${_prog}\n")
  endif()
endforeach()
file(WRITE "${_pkg_out}/expected-programs.txt" "${_expected}")

# Not in sanitizer builds: their programs need the sanitizer runtimes, which
# no package of ours declares.
if(RFID_BUILD_TESTS AND NOT RFID_SANITIZE)
  find_program(RFID_DPKG_DEB dpkg-deb)
  if(RFID_DPKG_DEB)
    add_test(NAME package_check
             COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../scripts/package-check.sh" --build "${CMAKE_BINARY_DIR}")
    set_tests_properties(package_check PROPERTIES LABELS packaging RUN_SERIAL TRUE)
  endif()
endif()
