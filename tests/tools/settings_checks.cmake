# cmake -DSOURCE_DIR=... -DSCRATCH_DIR=... -DGENERATOR=... -P settings_checks.cmake
#
# Configures the build settings alone with one bad value at a time and
# expects the configure to stop with a message naming the setting; then
# checks the launcher's command buffer sizing.

set(_probe "${CMAKE_CURRENT_LIST_DIR}/settings_probe")
set(_long_prefix "")
foreach(i RANGE 1 100)
  string(APPEND _long_prefix "x")
endforeach()
set(_too_long_prefix "")
foreach(i RANGE 1 401)
  string(APPEND _too_long_prefix "0123456789")
endforeach()

function(configure_settings out_result out_output)
  file(REMOVE_RECURSE "${SCRATCH_DIR}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${_probe}" -B "${SCRATCH_DIR}" -G "${GENERATOR}" "-DRFID_SOURCE_DIR=${SOURCE_DIR}"
            ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} "${result}" PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

set(_failures 0)
function(bad name value)
  configure_settings(result output "-D${name}=${value}")
  if(result EQUAL 0)
    string(SUBSTRING "${value}" 0 60 shown)
    message(SEND_ERROR "${name}=\"${shown}\" was accepted")
    math(EXPR _failures "${_failures} + 1")
  elseif(NOT output MATCHES "Bad build setting[ \n]+${name}=")
    message(SEND_ERROR "${name}=\"${value}\" failed without naming the setting:\n${output}")
    math(EXPR _failures "${_failures} + 1")
  endif()
  set(_failures ${_failures} PARENT_SCOPE)
endfunction()

bad(RFID_KEY "FFFFFFFFFFF")
bad(RFID_KEY "FFFFFFFFFFFFF")
bad(RFID_KEY "GFFFFFFFFFFF")
bad(RFID_KEY "0xFFFFFFFFFF")
bad(RFID_SPI_DEVICE "dev/spidev1.0")
bad(RFID_SPI_DEVICE "/dev/spi\"dev")
bad(RFID_I2C_DEVICE "")
bad(RFID_CHARDEV "/dev/rc\\522")
bad(RFID_SPI_MODE "4")
bad(RFID_SPI_BITS "0")
bad(RFID_SPI_SPEED_HZ "10MHz")
bad(RFID_SPI_SPEED_HZ "0")
bad(RFID_I2C_ADDRESS "0x80")
bad(RFID_REQUEST_CODE "0x93")
bad(RFID_AUTH_MODE "0x62")
bad(RFID_SECTOR "32")
bad(RFID_LAUNCHER_PREFIX "")
bad(RFID_LAUNCHER_PREFIX "${_too_long_prefix}")
# "cmake -D" drops the trailing space, so the serial would join the script's name.
bad(RFID_LAUNCHER_PREFIX "sudo sh /opt/kiosk/run.sh ")
bad(RFID_PACKAGE_MAINTAINER "nobody")
bad(RFID_USER "Root")

# A release build needs its maintainer.
configure_settings(result output -DRFID_RELEASE=ON)
if(result EQUAL 0 OR NOT output MATCHES "Bad build setting[ \n]+RFID_PACKAGE_MAINTAINER=")
  message(SEND_ERROR "RFID_RELEASE=ON without RFID_PACKAGE_MAINTAINER was accepted:\n${output}")
  math(EXPR _failures "${_failures} + 1")
endif()

# Installing (and so packaging, which installs) the launcher's component.
function(install_settings out_output)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" --install "${SCRATCH_DIR}" --component rfid_tools --prefix "${SCRATCH_DIR}/stage"
    OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

# What a build changes is printed.  A script in a user's folder is one note
# line in the configure summary, not a warning; installing warns.  The
# default prefix is such a script: a plain build notes it only.
foreach(case "changed;-DRFID_SECTOR=2;-DRFID_LAUNCHER_PREFIX=sudo sh /home/pi/go.sh;-DRFID_LAUNCHER_PREFIX_JOINED=ON"
             "default")
  list(POP_FRONT case name)
  configure_settings(result output ${case})
  string(REGEX MATCHALL "Note: the launcher's command runs [^ ]+ as root" notes "${output}")
  list(LENGTH notes note_count)
  if(NOT result EQUAL 0 OR output MATCHES "CMake Warning" OR NOT note_count EQUAL 1)
    message(SEND_ERROR "${name}: the launcher's script is not one note line (or a warning is shown):\n${output}")
    math(EXPR _failures "${_failures} + 1")
  endif()
  install_settings(installed)
  if(NOT installed MATCHES "CMake Warning.*Installing rfid_launcher: RFID_LAUNCHER_PREFIX runs")
    message(SEND_ERROR "${name}: installing gave no warning about the launcher's script:\n${installed}")
    math(EXPR _failures "${_failures} + 1")
  endif()
endforeach()
configure_settings(result output "-DRFID_SECTOR=2" "-DRFID_LAUNCHER_PREFIX=sudo sh /home/pi/go.sh"
                   -DRFID_LAUNCHER_PREFIX_JOINED=ON)
if(NOT output MATCHES "Build setting RFID_SECTOR=\"2\" \\(default \"1\"\\)"
   OR NOT output MATCHES "Note: the launcher's command runs /home/pi/go.sh as root")
  message(SEND_ERROR "changed settings or the launcher's script not shown:\n${output}")
  math(EXPR _failures "${_failures} + 1")
endif()
configure_settings(result output "-DRFID_LAUNCHER_PREFIX=sudo sh /opt/kiosk/run.sh" -DRFID_LAUNCHER_PREFIX_JOINED=ON)
install_settings(installed)
if(NOT result EQUAL 0 OR output MATCHES "launcher's command runs" OR installed MATCHES "Installing rfid_launcher")
  message(SEND_ERROR "a script under /opt got the note or the warning about a user's folder:\n${output}\n${installed}")
  math(EXPR _failures "${_failures} + 1")
endif()

# The command buffer holds the prefix, eight digits and the zero byte, and is
# never smaller than 80 bytes.
foreach(case "short;sudo sh run.sh ;80" "long;${_long_prefix};109")
  list(GET case 1 prefix)
  list(GET case 2 size)
  configure_settings(result output "-DRFID_LAUNCHER_PREFIX=${prefix}" -DRFID_LAUNCHER_PREFIX_JOINED=ON)
  file(READ "${SCRATCH_DIR}/generated/rfid_config.h" header)
  if(NOT result EQUAL 0)
    message(SEND_ERROR "prefix of the ${case} case refused:\n${output}")
    math(EXPR _failures "${_failures} + 1")
  elseif(NOT header MATCHES "RFID_CMD_BUFFER_SIZE = ${size};")
    message(SEND_ERROR "prefix \"${prefix}\": expected a command buffer of ${size} bytes:\n${header}")
    math(EXPR _failures "${_failures} + 1")
  endif()
endforeach()

# Quotes and backslashes of the prefix reach the program as they are.
configure_settings(result output "-DRFID_LAUNCHER_PREFIX=echo \"q\\z\" " -DRFID_LAUNCHER_PREFIX_JOINED=ON)
file(READ "${SCRATCH_DIR}/generated/rfid_config.h" header)
string(FIND "${header}" "RFID_LAUNCHER_PREFIX[] = \"echo \\\"q\\\\z\\\"\";" at)
if(NOT result EQUAL 0 OR at EQUAL -1)
  message(SEND_ERROR "prefix with quotes and a backslash not escaped into rfid_config.h:\n${output}\n${header}")
  math(EXPR _failures "${_failures} + 1")
endif()

file(REMOVE_RECURSE "${SCRATCH_DIR}")
if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} settings checks failed")
endif()
message(STATUS "all settings checks passed")
