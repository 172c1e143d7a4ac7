# Build-time settings of the programs and of the emulator's device layer.
# Each is a cache variable; the defaults are the values the programs are
# documented with.  A bad value stops the configure step with a message
# that names the variable, the value and what is expected.  The configure
# step prints every setting whose value differs from its default.

# rfid_setting(NAME DEFAULT DOC): a STRING cache variable whose default is
# remembered, so that the configure output can show what a build changed.
set(RFID_SETTINGS "")
macro(rfid_setting name default doc)
  set(${name} "${default}" CACHE STRING "${doc}")
  set(RFID_DEFAULT_${name} "${default}")
  list(APPEND RFID_SETTINGS ${name})
endmacro()

rfid_setting(RFID_SPI_DEVICE "/dev/spidev1.0" "spidev node of the reader (rfid_spi_poll, rfid_launcher)")
rfid_setting(RFID_SPI_MODE "0" "SPI mode 0-3 written with SPI_IOC_WR_MODE")
rfid_setting(RFID_SPI_BITS "8" "SPI bits per word")
rfid_setting(RFID_SPI_SPEED_HZ "10000000" "SPI maximum clock in Hz")
rfid_setting(RFID_I2C_DEVICE "/dev/i2c-4" "i2c-dev node of the reader (rfid_i2c_poll, rfid_i2c_poll_lite)")
rfid_setting(RFID_I2C_ADDRESS "0x28" "7-bit I2C slave address of the MFRC522")
rfid_setting(RFID_CHARDEV "/dev/rc522" "character device of the kernel driver (rfid_dev_poll)")
rfid_setting(RFID_REQUEST_CODE "0x52" "Request code sent each cycle: 0x52 (WUPA) or 0x26 (REQA)")
rfid_setting(RFID_AUTH_MODE "0x60" "Authentication command of the poll loop: 0x60 (key A) or 0x61 (key B)")
rfid_setting(RFID_SECTOR "1" "Sector authenticated and read by the poll loop (0-31: sectors of four blocks)")
rfid_setting(RFID_KEY "FFFFFFFFFFFF" "6-byte sector key of the poll loop, 12 hexadecimal digits \
(default: the MIFARE Classic transport key)")
rfid_setting(RFID_LAUNCHER_PREFIX "sudo sh /home/linaro/Downloads/tagbench/start_browser.sh "
    "Command the launcher runs; the card serial in hexadecimal is appended to it")
# Packaging (cmake/Packaging.cmake).
rfid_setting(RFID_GROUP "rfid" "Group that owns the reader's device nodes (udev rule) and runs rfid_launcher.service")
rfid_setting(RFID_USER "rfid" "Unprivileged system user of rfid_launcher.service")
set(RFID_UNSET_MAINTAINER "Unset Maintainer <maintainer-unset@example.org>")
rfid_setting(RFID_PACKAGE_MAINTAINER "" "Maintainer field of the Debian packages, \"Name <address>\" \
(required with RFID_RELEASE)")
rfid_setting(RFID_DEB_ARCH "" "Debian architecture of the packages (empty: derived from CMAKE_SYSTEM_PROCESSOR)")
# The placeholder address below is no maintainer: a cache holding it never had
# the setting set, so it counts as empty (and RFID_RELEASE asks for a real one).
if(RFID_PACKAGE_MAINTAINER STREQUAL "rc522-tools maintainers <rc522-tools@localhost>")
  set_property(CACHE RFID_PACKAGE_MAINTAINER PROPERTY VALUE "")
  set(RFID_PACKAGE_MAINTAINER "")
endif()
option(RFID_LAUNCHER_PREFIX_JOINED
       "The launcher's prefix does not end in a space on purpose: the serial joins its last word \
(e.g. a prefix ending in '=' or '@')" OFF)

function(_rfid_fail var value expected)
  message(FATAL_ERROR "Bad build setting ${var}=\"${value}\": ${expected}. "
                      "Set it with -D${var}=... or in the CMake cache.")
endfunction()

# Parses a decimal or 0x-prefixed number into out_var; fails unless it lies in [lo, hi].
function(_rfid_number var lo hi out_var)
  set(value "${${var}}")
  if(value MATCHES "^0[xX]([0-9a-fA-F]+)$")
    math(EXPR n "0x${CMAKE_MATCH_1}" OUTPUT_FORMAT DECIMAL)
  elseif(value MATCHES "^[0-9]+$")
    math(EXPR n "${value}" OUTPUT_FORMAT DECIMAL)
  else()
    _rfid_fail(${var} "${value}" "expected a number from ${lo} to ${hi} (decimal or 0x-prefixed hexadecimal)")
  endif()
  if(n LESS ${lo} OR n GREATER ${hi})
    _rfid_fail(${var} "${value}" "expected a number from ${lo} to ${hi}")
  endif()
  set(${out_var} ${n} PARENT_SCOPE)
endfunction()

function(_rfid_path var)
  set(value "${${var}}")
  if(NOT value MATCHES "^/[^\"\\\\]*$" OR value MATCHES "[\r\n\t]")
    _rfid_fail(${var} "${value}" "expected an absolute device path without quotes, backslashes or control characters")
  endif()
endfunction()

_rfid_path(RFID_SPI_DEVICE)
_rfid_path(RFID_I2C_DEVICE)
_rfid_path(RFID_CHARDEV)
_rfid_number(RFID_SPI_MODE 0 3 RFID_SPI_MODE_N)
_rfid_number(RFID_SPI_BITS 1 32 RFID_SPI_BITS_N)
_rfid_number(RFID_SPI_SPEED_HZ 1 4294967295 RFID_SPI_SPEED_HZ_N)
_rfid_number(RFID_I2C_ADDRESS 0x03 0x77 RFID_I2C_ADDRESS_N)
_rfid_number(RFID_SECTOR 0 31 RFID_SECTOR_N)
_rfid_number(RFID_REQUEST_CODE 0 255 RFID_REQUEST_CODE_N)
if(NOT (RFID_REQUEST_CODE_N EQUAL 0x52 OR RFID_REQUEST_CODE_N EQUAL 0x26))
  _rfid_fail(RFID_REQUEST_CODE "${RFID_REQUEST_CODE}" "expected 0x52 (WUPA) or 0x26 (REQA)")
endif()
_rfid_number(RFID_AUTH_MODE 0 255 RFID_AUTH_MODE_N)
if(NOT (RFID_AUTH_MODE_N EQUAL 0x60 OR RFID_AUTH_MODE_N EQUAL 0x61))
  _rfid_fail(RFID_AUTH_MODE "${RFID_AUTH_MODE}" "expected 0x60 (key A) or 0x61 (key B)")
endif()

if(NOT RFID_KEY MATCHES "^[0-9a-fA-F]+$")
  _rfid_fail(RFID_KEY "${RFID_KEY}" "expected exactly 12 hexadecimal digits (6 bytes), e.g. FFFFFFFFFFFF")
endif()
string(LENGTH "${RFID_KEY}" _key_len)
if(NOT _key_len EQUAL 12)
  _rfid_fail(RFID_KEY "${RFID_KEY}" "expected exactly 12 hexadecimal digits (6 bytes), e.g. FFFFFFFFFFFF")
endif()
set(RFID_KEY_BYTES "")
foreach(i RANGE 0 10 2)
  string(SUBSTRING "${RFID_KEY}" ${i} 2 _b)
  list(APPEND RFID_KEY_BYTES "0x${_b}")
endforeach()
string(JOIN ", " RFID_KEY_INIT ${RFID_KEY_BYTES})

# The launcher's command buffer holds the prefix, eight hexadecimal digits
# and the terminating zero byte, and is never smaller than 80 bytes.
set(RFID_PREFIX_MAX 4000)
string(LENGTH "${RFID_LAUNCHER_PREFIX}" RFID_PREFIX_LEN)
if(RFID_PREFIX_LEN EQUAL 0 OR RFID_PREFIX_LEN GREATER RFID_PREFIX_MAX)
  string(SUBSTRING "${RFID_LAUNCHER_PREFIX}" 0 60 _shown)
  if(RFID_PREFIX_LEN GREATER 60)
    string(APPEND _shown "...")
  endif()
  _rfid_fail(RFID_LAUNCHER_PREFIX "${_shown}"
             "expected a command of 1 to ${RFID_PREFIX_MAX} characters, got ${RFID_PREFIX_LEN}")
endif()
if(RFID_LAUNCHER_PREFIX MATCHES "[\r\n]")
  _rfid_fail(RFID_LAUNCHER_PREFIX "${RFID_LAUNCHER_PREFIX}" "expected a single-line command")
endif()
if(NOT RFID_LAUNCHER_PREFIX MATCHES "[ \t]$" AND NOT RFID_LAUNCHER_PREFIX_JOINED)
  _rfid_fail(RFID_LAUNCHER_PREFIX "${RFID_LAUNCHER_PREFIX}"
             "expected a command that ends in a space, which separates it from the card serial. "
             "\"cmake -D\" drops trailing spaces: set the prefix in an initial cache file "
             "(cmake -C file.cmake with set(RFID_LAUNCHER_PREFIX \"... \" CACHE STRING \"\")) or with "
             "ccmake/cmake-gui. If the serial is meant to join the last word (a prefix ending in '=' or '@', "
             "for example), say so with -DRFID_LAUNCHER_PREFIX_JOINED=ON")
endif()
# The launcher's command runs through sudo as root (the sudoers example lets
# the service user run it without a password): a script in a folder that a
# user can write to gives that user, and whatever runs as them, root.
# A plain build only notes it (in the summary below); installing and
# packaging such a build warn (install(CODE) below, which cpack runs too), and
# the launcher's man page and the package description say it.
if(RFID_LAUNCHER_PREFIX MATCHES "(^|[ \t])(/(home|tmp|var/tmp|run/user|media|mnt)/[^ \t]*|[^ \t]*/Downloads/[^ \t]*)")
  set(RFID_LAUNCHER_RISK "${CMAKE_MATCH_2}")
  string(CONCAT RFID_LAUNCHER_RISK_NOTE "This build's command runs ${RFID_LAUNCHER_RISK}, which lies in a folder that "
                                       "users can write to: whoever can change that script or a folder above it "
                                       "can run anything as root. Build with a prefix that names a script under "
                                       "/usr/local/sbin or /opt that only root can change.")
  string(CONCAT _rfid_risk_warning
    "RFID_LAUNCHER_PREFIX runs ${RFID_LAUNCHER_RISK}, which lies in a folder that users can "
    "write to, as root through sudo (the sudoers example allows it without a password): "
    "whoever can change that script or a folder above it can run anything as root. "
    "Set RFID_LAUNCHER_PREFIX to a script under /usr/local/sbin or /opt that only root can "
    "change, e.g. in an initial cache file: set(RFID_LAUNCHER_PREFIX "
    "\"sudo sh /usr/local/sbin/start_browser.sh \" CACHE STRING \"\") (docs/build-settings.md).")
  string(REPLACE "\"" "\\\"" _rfid_risk_warning_q "${_rfid_risk_warning}")
  install(CODE "message(WARNING \"Installing rfid_launcher: ${_rfid_risk_warning_q}\")" COMPONENT rfid_tools)
else()
  set(RFID_LAUNCHER_RISK "")
  set(RFID_LAUNCHER_RISK_NOTE "")
endif()
math(EXPR RFID_CMD_BUFFER_SIZE "${RFID_PREFIX_LEN} + 9")
if(RFID_CMD_BUFFER_SIZE LESS 80)
  set(RFID_CMD_BUFFER_SIZE 80)
endif()
string(REPLACE "\\" "\\\\" RFID_LAUNCHER_PREFIX_C "${RFID_LAUNCHER_PREFIX}")
string(REPLACE "\"" "\\\"" RFID_LAUNCHER_PREFIX_C "${RFID_LAUNCHER_PREFIX_C}")

set(RFID_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/rfid_config.h.in" "${RFID_GENERATED_DIR}/rfid_config.h" @ONLY)
add_library(rfid_config INTERFACE)
target_include_directories(rfid_config INTERFACE "${RFID_GENERATED_DIR}")

# ---- Release and hardening ----
option(RFID_RELEASE "A build whose packages are published: the maintainer address must be set" OFF)
foreach(_name RFID_GROUP RFID_USER)
  if(NOT ${_name} MATCHES "^[a-z_][a-z0-9_-]*$")
    _rfid_fail(${_name} "${${_name}}" "expected a user/group name of lower-case letters, digits, '_' and '-', "
                                      "starting with a letter or '_'")
  endif()
endforeach()
if(RFID_PACKAGE_MAINTAINER AND NOT RFID_PACKAGE_MAINTAINER MATCHES "^[^<>,]*[^<>, ] <[^<>@ ]+@[^<>@ ]+[.][^<>@ .]+>$")
  _rfid_fail(RFID_PACKAGE_MAINTAINER "${RFID_PACKAGE_MAINTAINER}" "expected \"Full Name <address@domain>\"")
endif()
if(NOT RFID_PACKAGE_MAINTAINER)
  if(RFID_RELEASE)
    _rfid_fail(RFID_PACKAGE_MAINTAINER "" "a release build (RFID_RELEASE=ON, preset packaging) needs the "
               "maintainer of its packages: -DRFID_PACKAGE_MAINTAINER=\"Full Name <address@domain>\"")
  endif()
  message(STATUS "RFID_PACKAGE_MAINTAINER is not set: the packages of this build name an unset maintainer "
                 "(\"${RFID_UNSET_MAINTAINER}\") and are not for publishing; set it with "
                 "-DRFID_PACKAGE_MAINTAINER=\"Full Name <address@domain>\"")
endif()
option(RFID_HARDENING
       "Compile and link with Debian's hardening flags, as dpkg-buildflags gives them (hardening=+all)" OFF)
if(RFID_HARDENING)
  # The flags come from dpkg-buildflags itself, for the architecture being
  # built, so that they are Debian's and stay so.  The optimisation level and
  # debug information stay the build type's; the file prefix map is set for
  # the source tree (dpkg-buildflags would map the folder cmake runs in).
  find_program(RFID_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT RFID_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "RFID_HARDENING=ON needs dpkg-buildflags (package dpkg-dev): apt-get install dpkg-dev, "
                        "or configure with -DRFID_HARDENING=OFF")
  endif()
  if(RFID_DEB_ARCH)
    set(_host_arch "DEB_HOST_ARCH=${RFID_DEB_ARCH}")
  elseif(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)")
    set(_host_arch DEB_HOST_ARCH=arm64)
  elseif(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(_host_arch DEB_HOST_ARCH=armhf)
  else()
    set(_host_arch "")
  endif()
  set(RFID_HARDENING_FLAGS "")
  foreach(_kind CPPFLAGS CXXFLAGS CFLAGS LDFLAGS)
    execute_process(
      COMMAND "${CMAKE_COMMAND}" -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${_host_arch}
              "${RFID_DPKG_BUILDFLAGS}" --get ${_kind}
      OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${_kind} failed (status ${_rc}) with ${_host_arch}")
    endif()
    separate_arguments(_flags UNIX_COMMAND "${_flags}")
    list(FILTER _flags EXCLUDE REGEX "^(-g|-O[0-9s]?|-ffile-prefix-map=.*)$")
    set(RFID_HARDENING_${_kind} ${_flags})
    string(JOIN " " _shown ${_flags})
    list(APPEND RFID_HARDENING_FLAGS "${_kind}: ${_shown}")
  endforeach()
  add_compile_options(${RFID_HARDENING_CPPFLAGS}
                      "$<$<COMPILE_LANGUAGE:CXX>:${RFID_HARDENING_CXXFLAGS}>"
                      "$<$<COMPILE_LANGUAGE:C>:${RFID_HARDENING_CFLAGS}>"
                      "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.")
  add_link_options(${RFID_HARDENING_LDFLAGS})
  string(JOIN "; " _shown ${RFID_HARDENING_FLAGS})
  message(STATUS "Hardening (dpkg-buildflags ${_host_arch}): ${_shown}")
endif()

# ---- What this build changed ----
set(_changed "")
foreach(_name IN LISTS RFID_SETTINGS)
  if(NOT "${${_name}}" STREQUAL "${RFID_DEFAULT_${_name}}")
    message(STATUS "Build setting ${_name}=\"${${_name}}\" (default \"${RFID_DEFAULT_${_name}}\")")
    list(APPEND _changed ${_name})
  endif()
endforeach()
if(NOT _changed)
  message(STATUS "Build settings: all at their defaults")
endif()
if(RFID_LAUNCHER_RISK)
  message(STATUS "Note: the launcher's command runs ${RFID_LAUNCHER_RISK} as root, from a folder that users "
                 "can write to; installing or packaging this build warns (docs/build-settings.md)")
endif()
