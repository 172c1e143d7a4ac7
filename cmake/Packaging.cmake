# Installation of what a board needs besides the programs (systemd unit,
# udev rule, sudoers example, documentation, man pages) and Debian packages
# via CPack.
#
#   cmake --preset packaging -DRFID_PACKAGE_MAINTAINER="Name <address>"
#   cmake --build build-packaging -j && (cd build-packaging && cpack -G DEB)
#
# gives these packages for the architecture of the toolchain, laid out under /usr:
#   rc522-tools        the five programs (and rc522-doctor), rfid_launcher.service,
#                      the udev rule, the sudoers example and the documentation
#                      (for the board); components rfid_tools and Unspecified;
#   rc522-sim          the emulator's command rc522-sim and the example card
#                      dumps, for development machines and CI; component
#                      rc522_sim_cli;
#   rc522-sim-preload  the emulator's preload libraries (lib/TRIPLET/rc522-sim/), one
#                      file name per architecture and Multi-Arch: same, so that
#                      an amd64 rc522-sim runs arm64 and armhf programs with
#                      rc522-sim-preload:arm64 and :armhf beside it; component
#                      rc522_sim;
#   rc522d             the card-event service, when the build has the
#                      component rc522d;
#   python3-rc522      the Python module rc522 for rc522d's socket API
#                      (Architecture: all); component python3_rc522.
# Every package carries /usr/share/doc/<package>/copyright (machine-readable)
# and changelog.Debian.gz; the packages of the programs also the build
# settings they were built with (build-settings.txt).

include("${CMAKE_CURRENT_LIST_DIR}/ManPages.cmake")

set(RFID_TOOLS_PACKAGE rc522-tools)
set(RFID_SIM_PACKAGE rc522-sim)
set(RFID_PRELOAD_PACKAGE rc522-sim-preload)
set(RFID_DAEMON_PACKAGE rc522d)
set(RFID_PYTHON_PACKAGE python3-rc522)
set(RFID_SOURCE_PACKAGE rc522-tools)
set(RFID_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/${RFID_TOOLS_PACKAGE}")
set(RFID_UDEV_DIR "lib/udev/rules.d")
set(RFID_UDEV_RULES_FILE "70-rc522-tools.rules")
set(RFID_SUDOERS_FILE "rfid_launcher.sudoers")
set(RFID_DUMPS_DIR "${CMAKE_INSTALL_DATAROOTDIR}/rc522-sim/dumps")
# The changelog entry of this version (its date is the release's, so that
# two builds of one version make the same file).
set(RFID_CHANGELOG_DATE "Tue, 22 Dec 2026 08:00:00 +0000")
set(RFID_COPYRIGHT_YEARS "2026")
# The unit names absolute paths under the prefix that the files are installed
# to, which `cmake --install --prefix` and cpack (/usr) may change after the
# configure step: they are filled in at install time (see below).
set(RFID_FULL_BINDIR "%INSTALL_PREFIX%/${CMAKE_INSTALL_BINDIR}")
set(RFID_FULL_DOCDIR "%INSTALL_PREFIX%/${RFID_DOCDIR}")
if(RFID_PACKAGE_MAINTAINER)
  set(RFID_MAINTAINER "${RFID_PACKAGE_MAINTAINER}")
else()
  set(RFID_MAINTAINER "${RFID_UNSET_MAINTAINER}")
endif()

# udev matches a node by its kernel name, the last part of its /dev path.
get_filename_component(RFID_SPI_KERNEL "${RFID_SPI_DEVICE}" NAME)
get_filename_component(RFID_I2C_KERNEL "${RFID_I2C_DEVICE}" NAME)
get_filename_component(RFID_CHARDEV_KERNEL "${RFID_CHARDEV}" NAME)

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

# ---- What this build was built with, for people telling two builds apart ----
if(RFID_AUTH_MODE_N EQUAL 0x61)
  set(RFID_KEY_KIND "key B")
else()
  set(RFID_KEY_KIND "key A")
endif()
math(EXPR RFID_FIRST_BLOCK "${RFID_SECTOR_N} * 4")
math(EXPR RFID_TRAILER_BLOCK "${RFID_SECTOR_N} * 4 + 3")
string(TOUPPER "${RFID_KEY}" _key_upper)
if(_key_upper STREQUAL "FFFFFFFFFFFF")
  string(APPEND RFID_KEY_KIND ", the MIFARE Classic transport key FFFFFFFFFFFF")
else()
  string(APPEND RFID_KEY_KIND ", a key set at build time (RFID_KEY)")
endif()
if(RFID_REQUEST_CODE_N EQUAL 0x26)
  set(RFID_REQUEST_KIND "REQA (0x26)")
else()
  set(RFID_REQUEST_KIND "WUPA (0x52)")
endif()
set(RFID_SETTINGS_TEXT "")
foreach(_name IN LISTS RFID_SETTINGS)
  if(_name STREQUAL "RFID_KEY")
    continue()  # the kind of key is listed below; the key itself is in the programs only
  endif()
  string(APPEND RFID_SETTINGS_TEXT "${_name}=${${_name}}\n")
endforeach()
string(CONCAT RFID_BUILD_SETTINGS_TXT
  "Build settings of the ${RFID_TOOLS_PACKAGE} ${PROJECT_VERSION} packages for ${_deb_arch}\n"
  "\n"
  "SPI device (rfid_spi_poll, rfid_launcher): ${RFID_SPI_DEVICE}, mode ${RFID_SPI_MODE}, "
  "${RFID_SPI_BITS} bits per word, ${RFID_SPI_SPEED_HZ} Hz\n"
  "I2C device (rfid_i2c_poll, rfid_i2c_poll_lite): ${RFID_I2C_DEVICE}, address ${RFID_I2C_ADDRESS}\n"
  "Character device (rfid_dev_poll): ${RFID_CHARDEV}\n"
  "Request: ${RFID_REQUEST_KIND}\n"
  "Sector: ${RFID_SECTOR} (authenticates block ${RFID_TRAILER_BLOCK}, reads block ${RFID_FIRST_BLOCK})\n"
  "Key: ${RFID_KEY_KIND}\n"
  "Launcher prefix: \"${RFID_LAUNCHER_PREFIX}\"\n"
  "Service user and group: ${RFID_USER}, ${RFID_GROUP}\n"
  "Hardening flags: ${RFID_HARDENING}\n"
  "\n"
  "As CMake cache variables:\n"
  "${RFID_SETTINGS_TEXT}")
# Debian descriptions: lines of at most 80 columns, wrapped at spaces.
# Works on one string, never on a list: a prefix may hold ';'.
function(_rfid_wrap out_var text)
  set(result "")
  string(LENGTH "${text}" len)
  while(len GREATER 79)
    string(SUBSTRING "${text}" 0 80 head)
    string(FIND "${head}" " " cut REVERSE)
    if(cut LESS 1)
      string(FIND "${text}" " " cut)  # a word longer than a line stays whole
      if(cut LESS 1)
        break()
      endif()
    endif()
    string(SUBSTRING "${text}" 0 ${cut} line)
    math(EXPR rest "${cut} + 1")
    string(SUBSTRING "${text}" ${rest} -1 text)
    string(APPEND result "${line}\n")
    string(LENGTH "${text}" len)
  endwhile()
  set(${out_var} "${result}${text}" PARENT_SCOPE)
endfunction()
string(CONCAT _settings_text
  "Built for SPI ${RFID_SPI_DEVICE}, I2C ${RFID_I2C_DEVICE} at ${RFID_I2C_ADDRESS}, character device "
  "${RFID_CHARDEV}, sector ${RFID_SECTOR}, ${RFID_KEY_KIND}, launcher prefix '${RFID_LAUNCHER_PREFIX}'. "
  "The file build-settings.txt in the documentation lists every setting.")
_rfid_wrap(RFID_SETTINGS_DESCRIPTION "${_settings_text}")

set(_pkg_in "${CMAKE_CURRENT_LIST_DIR}/../packaging")
set(_pkg_out "${CMAKE_BINARY_DIR}/packaging")
file(WRITE "${_pkg_out}/build-settings.txt" "${RFID_BUILD_SETTINGS_TXT}")

configure_file("${_pkg_in}/rc522-tools.rules.in" "${_pkg_out}/${RFID_UDEV_RULES_FILE}" @ONLY)

# Maintainer scripts: the package's own steps and the systemd steps that
# debhelper's dh_installsystemd --no-enable writes (deb-systemd-helper,
# deb-systemd-invoke), for the units of that package.
function(_rfid_maintainer_scripts package units own)
  string(JOIN " " RFID_UNITS ${units})
  set(RFID_PACKAGE "${package}")
  foreach(script postinst prerm postrm)
    set(RFID_OWN_STEPS "")
    if(own AND EXISTS "${_pkg_in}/${own}-${script}.in")
      configure_file("${_pkg_in}/${own}-${script}.in" "${_pkg_out}/deb/${package}/${script}.own" @ONLY)
      file(READ "${_pkg_out}/deb/${package}/${script}.own" RFID_OWN_STEPS)
    endif()
    configure_file("${_pkg_in}/${script}.in" "${_pkg_out}/deb/${package}/${script}" @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
  endforeach()
endfunction()
_rfid_maintainer_scripts(${RFID_TOOLS_PACKAGE} rfid_launcher.service tools)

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

rfid_install_unit("${_pkg_in}/rfid_launcher.service.in" COMPONENT rfid_tools)
install(FILES "${_pkg_out}/${RFID_UDEV_RULES_FILE}" DESTINATION "${RFID_UDEV_DIR}" COMPONENT rfid_tools)
install(FILES "${CMAKE_CURRENT_LIST_DIR}/../README.md" DESTINATION "${RFID_DOCDIR}" COMPONENT rfid_tools)
file(GLOB _rfid_docs CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/../docs/*.md")
if(_rfid_docs)
  install(FILES ${_rfid_docs} DESTINATION "${RFID_DOCDIR}/docs" COMPONENT rfid_tools)
endif()

# The example card dumps, for rc522-sim --dump.
file(GLOB _rfid_dumps CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/../tests/data/dumps/*"
                                        "${_pkg_in}/dumps/*")
list(FILTER _rfid_dumps EXCLUDE REGEX "/README[.]md$")

# ---- The packages: which exist in this configuration ----
get_cmake_property(_rfid_components COMPONENTS)
set(_rfid_packages tools)
if(TARGET rc522-sim)
  list(APPEND _rfid_packages sim preload)
  foreach(_dump IN LISTS _rfid_dumps)
    # Installed as data: a MIFARE Classic Tool dump keeps its format's name, not .txt.
    get_filename_component(_dump_name "${_dump}" NAME)
    string(REGEX REPLACE "-mct[.]txt$" ".mct" _dump_name "${_dump_name}")
    install(FILES "${_dump}" DESTINATION "${RFID_DUMPS_DIR}" RENAME "${_dump_name}" COMPONENT rc522_sim_cli)
  endforeach()
endif()
# The card-event service is its own package once its sources install into
# the component rc522d.  A target rc522d that installs nothing there is a
# broken tree, not a build without the service.
if("rc522d" IN_LIST _rfid_components)
  list(APPEND _rfid_packages daemon)
  if("python3_rc522" IN_LIST _rfid_components)
    list(APPEND _rfid_packages python)
  endif()
elseif(TARGET rc522d)
  message(FATAL_ERROR "Packaging: the target rc522d is built but nothing is installed with COMPONENT rc522d, "
                      "so no ${RFID_DAEMON_PACKAGE} package would be made; install it with COMPONENT rc522d.")
endif()

# copyright (DEP-5), changelog.Debian.gz and, for the programs, the build
# settings, in each package's documentation folder.
find_program(RFID_GZIP gzip REQUIRED)
configure_file("${_pkg_in}/copyright.in" "${_pkg_out}/copyright" @ONLY)
foreach(_kind IN LISTS _rfid_packages)
  if(_kind STREQUAL tools)
    set(_name ${RFID_TOOLS_PACKAGE})
    set(_component rfid_tools)
  elseif(_kind STREQUAL sim)
    set(_name ${RFID_SIM_PACKAGE})
    set(_component rc522_sim_cli)
  elseif(_kind STREQUAL preload)
    set(_name ${RFID_PRELOAD_PACKAGE})
    set(_component rc522_sim)
  elseif(_kind STREQUAL python)
    set(_name ${RFID_PYTHON_PACKAGE})
    set(_component python3_rc522)
  else()
    set(_name ${RFID_DAEMON_PACKAGE})
    set(_component rc522d)
  endif()
  set(RFID_CHANGELOG_PACKAGE "${RFID_SOURCE_PACKAGE}")
  configure_file("${_pkg_in}/changelog.in" "${_pkg_out}/doc/${_name}/changelog.Debian" @ONLY)
  # gzip -n: no name or time stamp, so that the file is the same for every
  # architecture (Multi-Arch: same packages must ship identical files).
  execute_process(COMMAND "${RFID_GZIP}" -9nf "${_pkg_out}/doc/${_name}/changelog.Debian" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "gzip of ${_pkg_out}/doc/${_name}/changelog.Debian failed")
  endif()
  set(_docs "${_pkg_out}/copyright" "${_pkg_out}/doc/${_name}/changelog.Debian.gz")
  if(NOT _kind MATCHES "^(preload|python)$")
    list(APPEND _docs "${_pkg_out}/build-settings.txt")
  endif()
  install(FILES ${_docs} DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${_name}" COMPONENT ${_component})
  # lintian overrides, each with its reason (packaging/lintian-tags.md lists them all).
  if(EXISTS "${_pkg_in}/lintian/${_name}")
    install(FILES "${_pkg_in}/lintian/${_name}" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
            COMPONENT ${_component})
  endif()
endforeach()

rfid_man_pages("${CMAKE_CURRENT_LIST_DIR}/../man")


# A stripped install (cpack, cmake --install --strip) also drops the .comment
# section, the compiler's version string, as dh_strip does.  This rule comes
# after every other install rule and touches only the files this install made.
set(_rfid_strip_components rfid_tools)
if("sim" IN_LIST _rfid_packages)
  list(APPEND _rfid_strip_components rc522_sim_cli rc522_sim)
endif()
if("daemon" IN_LIST _rfid_packages)
  list(APPEND _rfid_strip_components rc522d)
endif()
if(CMAKE_OBJCOPY)
  foreach(_component IN LISTS _rfid_strip_components)
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        foreach(_f IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
          set(_f \"\$ENV{DESTDIR}\${_f}\")
          if(EXISTS \"\${_f}\" AND NOT IS_SYMLINK \"\${_f}\" AND NOT IS_DIRECTORY \"\${_f}\")
            file(READ \"\${_f}\" _magic LIMIT 4 HEX)
            if(_magic STREQUAL \"7f454c46\")
              execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment \"\${_f}\" RESULT_VARIABLE _rc)
              if(NOT _rc EQUAL 0)
                message(FATAL_ERROR \"objcopy --remove-section=.comment \${_f} failed\")
              endif()
            endif()
          endif()
        endforeach()
      endif()
    " COMPONENT ${_component})
  endforeach()
endif()

# ---- CPack ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${RFID_TOOLS_PACKAGE}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${RFID_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# Programs and libraries go into the packages stripped (CMAKE_STRIP is the
# toolchain's strip in a cross build); the build tree keeps the debug information.
set(CPACK_STRIP_FILES TRUE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${_deb_arch}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RFID_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE "${RFID_SOURCE_PACKAGE}")
set(_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
# Dependencies are written out rather than found with dpkg-shlibdeps, which
# cannot see the target's libraries in a cross build; scripts/package-check.sh
# checks them against what the binaries need (DT_NEEDED, GLIBC_ versions).
# The minimum versions are this toolchain's C and C++ libraries: packages are
# built on each Debian release for that release (a build on Debian 13 needs
# its glibc 2.41 and GCC 14's libstdc++).
file(WRITE "${CMAKE_BINARY_DIR}/packaging/runtime-probe.cpp" "#include <features.h>\n#include <cstddef>\n")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${CMAKE_CXX_COMPILER_ARG1} -std=c++20 -E -dM
                        "${CMAKE_BINARY_DIR}/packaging/runtime-probe.cpp"
                OUTPUT_VARIABLE _rfid_macros RESULT_VARIABLE _rfid_probe_rc ERROR_QUIET)
string(REGEX MATCH "#define __GLIBC__ ([0-9]+)" _m "${_rfid_macros}")
set(_glibc_major "${CMAKE_MATCH_1}")
string(REGEX MATCH "#define __GLIBC_MINOR__ ([0-9]+)" _m "${_rfid_macros}")
set(_glibc_minor "${CMAKE_MATCH_1}")
string(REGEX MATCH "#define _GLIBCXX_RELEASE ([0-9]+)" _m "${_rfid_macros}")
set(_glibcxx_release "${CMAKE_MATCH_1}")
if(NOT _rfid_probe_rc EQUAL 0 OR NOT _glibc_major OR NOT _glibc_minor OR NOT _glibcxx_release)
  message(FATAL_ERROR "Packaging: cannot read the C library's and libstdc++'s versions from ${CMAKE_CXX_COMPILER}")
endif()
set(RFID_DEB_LIBC_MIN "${_glibc_major}.${_glibc_minor}")
set(_deb_cxx_runtime "libc6 (>= ${RFID_DEB_LIBC_MIN}), libstdc++6 (>= ${_glibcxx_release}), libgcc-s1 (>= 3.0)")
# libgpiod's runtime package is named after its soname: libgpiod2 (libgpiod
# 1.6, Debian 12), libgpiod3 (libgpiod 2.x, Debian 13).
set(_deb_gpiod "libgpiod2 (>= 1.6)")
if(RC522D_GPIOD_LIB)
  file(REAL_PATH "${RC522D_GPIOD_LIB}" _gpiod_real)
  if(_gpiod_real MATCHES "libgpiod[.]so[.]([0-9]+)")
    set(_deb_gpiod "libgpiod${CMAKE_MATCH_1}")
    if(CMAKE_MATCH_1 STREQUAL "2")
      string(APPEND _deb_gpiod " (>= 1.6)")
    endif()
  endif()
endif()

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME "${RFID_TOOLS_PACKAGE}")
# The programs need only the C library; on 32-bit arm also libgcc_s, for the
# EABI unwinder routines that the C++ compiler references.
set(_deb_tools_runtime "libc6 (>= ${RFID_DEB_LIBC_MIN})")
if(_deb_arch MATCHES "^arm(hf|el)$")
  string(APPEND _deb_tools_runtime ", libgcc-s1 (>= 3.5)")
endif()
if(TARGET rc522-doctor)
  # rc522-doctor is C++ with libraries of its own; package-check compares
  # these with what it needs.
  set(_deb_tools_runtime "${_deb_cxx_runtime}")
endif()
# libcrypto: rc522-card checks originality signatures with it (Debian 13
# names the package libssl3t64).
set(_deb_libcrypto "libssl3 (>= 3.0.0) | libssl3t64 (>= 3.0.0)")
if(TARGET rc522-card)
  string(APPEND _deb_tools_runtime ", ${_deb_libcrypto}")
endif()
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "adduser, ${_deb_tools_runtime}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "sudo, udev")
set(_tools_scripts "${_pkg_out}/deb/${RFID_TOOLS_PACKAGE}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA "${_tools_scripts}/postinst" "${_tools_scripts}/prerm"
                                             "${_tools_scripts}/postrm")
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
  "that answers. rc522-doctor checks a reader step by step; rc522-card reads,\n"
  "writes, dumps and restores MIFARE Classic cards and NTAG/Ultralight tags.\n"
  "Includes a systemd unit for the launcher (installed disabled),\n"
  "a udev rule that gives the group ${RFID_GROUP} access to the reader's device\n"
  "nodes, and a sudoers example.\n"
  "${RFID_SETTINGS_DESCRIPTION}")
if(RFID_LAUNCHER_RISK_NOTE)
  _rfid_wrap(_risk_description "${RFID_LAUNCHER_RISK_NOTE}")
  string(APPEND CPACK_DEBIAN_TOOLS_DESCRIPTION "\n${_risk_description}")
endif()

set(CPACK_DEBIAN_SIM_PACKAGE_NAME "${RFID_SIM_PACKAGE}")
set(CPACK_DEBIAN_SIM_PACKAGE_DEPENDS "${_deb_cxx_runtime}, ${RFID_PRELOAD_PACKAGE} (= ${_deb_version})")
set(CPACK_DEBIAN_SIM_PACKAGE_RECOMMENDS "${RFID_TOOLS_PACKAGE}")
set(CPACK_DEBIAN_SIM_PACKAGE_SUGGESTS "qemu-user")
string(CONCAT CPACK_DEBIAN_SIM_DESCRIPTION
  "Emulator of the MFRC522 reader chip and of MIFARE Classic cards\n"
  "rc522-sim runs the unmodified rc522-tools programs on any Linux machine\n"
  "against an emulated chip and emulated cards (card dumps, fault scenarios),\n"
  "through a preloaded library that stands in for the spidev, i2c-dev and\n"
  "character devices. Example card dumps are in /usr/share/rc522-sim/dumps.\n"
  "${RFID_SETTINGS_DESCRIPTION}")

set(CPACK_DEBIAN_PRELOAD_PACKAGE_NAME "${RFID_PRELOAD_PACKAGE}")
set(CPACK_DEBIAN_PRELOAD_PACKAGE_DEPENDS "${_deb_cxx_runtime}")
# Multi-Arch: same, added by a post-build step (packaging/multiarch.cmake).
set(CPACK_POST_BUILD_SCRIPTS "${_pkg_in}/multiarch.cmake")
string(CONCAT CPACK_DEBIAN_PRELOAD_DESCRIPTION
  "Preload library of the MFRC522 and MIFARE Classic emulator\n"
  "The library that rc522-sim preloads into the program it runs, so that the\n"
  "program's spidev, i2c-dev and character devices reach an emulated chip.\n"
  "Installable for several architectures at once: with this package for arm64\n"
  "or armhf beside rc522-sim, programs of those boards run under qemu-user.")

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME "${RFID_DAEMON_PACKAGE}")
string(CONCAT CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS
       "${_deb_cxx_runtime}, libmosquitto1 (>= 2.0), libsystemd0 (>= 252), ${_deb_gpiod}, libtomlplusplus3 (>= 3.3), "
       "${_deb_libcrypto}, ${RFID_TOOLS_PACKAGE} (= ${_deb_version})")
string(CONCAT CPACK_DEBIAN_DAEMON_DESCRIPTION
  "MFRC522 card-event service\n"
  "rc522d reads cards on an MFRC522 reader and reports each card that arrives\n"
  "or leaves as an event (MQTT, hooks, the journal). Includes its systemd unit\n"
  "rc522d.service (installed disabled) and its configuration file\n"
  "/etc/rc522d/rc522d.toml.\n"
  "${RFID_SETTINGS_DESCRIPTION}")
if("daemon" IN_LIST _rfid_packages)
  _rfid_maintainer_scripts(${RFID_DAEMON_PACKAGE} rc522d.service "")
  file(WRITE "${_pkg_out}/deb/${RFID_DAEMON_PACKAGE}/conffiles" "/etc/rc522d/rc522d.toml\n")
  set(_daemon_scripts "${_pkg_out}/deb/${RFID_DAEMON_PACKAGE}")
  set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA
      "${_daemon_scripts}/postinst;${_daemon_scripts}/prerm;${_daemon_scripts}/postrm;${_daemon_scripts}/conffiles")
  set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
endif()

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME "${RFID_PYTHON_PACKAGE}")
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any (>= 3.9)")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "${RFID_DAEMON_PACKAGE}")
string(CONCAT CPACK_DEBIAN_PYTHON_DESCRIPTION
  "Python module for the MFRC522 card-event service
"
  "The module rc522 talks to rc522d over its local socket: the readers and
"
  "their state, the card events as they happen (with a reconnecting iterator
"
  "that resumes where it stopped, and an asyncio twin), and card operations run
"
  "by the service on the reader it owns. Pure Python 3, standard library only;
"
  "'python3 -m rc522 events' prints the events in a shell.")

include(CPack)
cpack_add_component_group(tools DISPLAY_NAME "${RFID_TOOLS_PACKAGE}")
cpack_add_component(rfid_tools GROUP tools)
cpack_add_component(Unspecified GROUP tools)
if("sim" IN_LIST _rfid_packages)
  cpack_add_component_group(sim DISPLAY_NAME "${RFID_SIM_PACKAGE}")
  cpack_add_component_group(preload DISPLAY_NAME "${RFID_PRELOAD_PACKAGE}")
  cpack_add_component(rc522_sim_cli GROUP sim)
  cpack_add_component(rc522_sim GROUP preload)
endif()
if("daemon" IN_LIST _rfid_packages)
  cpack_add_component_group(daemon DISPLAY_NAME "${RFID_DAEMON_PACKAGE}")
  cpack_add_component(rc522d GROUP daemon)
endif()
if("python" IN_LIST _rfid_packages)
  cpack_add_component_group(python DISPLAY_NAME "${RFID_PYTHON_PACKAGE}")
  cpack_add_component(python3_rc522 GROUP python)
endif()

# ---- Package content check (scripts/package-check.sh builds the packages
# with cpack into a scratch folder and checks them) ----
# Programs that exist in this configuration must be in the packages.
set(_expected "")
foreach(_prog rfid_spi_poll rfid_i2c_poll rfid_i2c_poll_lite rfid_dev_poll rfid_launcher
              rc522-sim rc522-doctor rc522-card rc522d)
  if(TARGET ${_prog})
    string(APPEND _expected "${_prog}\n")
  endif()
endforeach()
file(WRITE "${_pkg_out}/expected-programs.txt" "${_expected}")
file(WRITE "${_pkg_out}/expected-packages.txt" "")
foreach(_kind IN LISTS _rfid_packages)
  string(TOUPPER "${_kind}" _k)
  file(APPEND "${_pkg_out}/expected-packages.txt" "${CPACK_DEBIAN_${_k}_PACKAGE_NAME}\n")
endforeach()

# Not in sanitizer builds: their programs need the sanitizer runtimes, which
# no package of ours declares.
if(RFID_BUILD_TESTS AND NOT RFID_SANITIZE)
  find_program(RFID_DPKG_DEB dpkg-deb)
  if(RFID_DPKG_DEB)
    add_test(NAME packaging.package_check
             COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../scripts/package-check.sh" --build "${CMAKE_BINARY_DIR}")
    set_tests_properties(packaging.package_check PROPERTIES LABELS packaging RUN_SERIAL TRUE)
  endif()
endif()
