# cmake -DSOURCE_DIR=... -DSCRATCH_DIR=... -DRUNNER=... -DGENERATOR=... [-DCXX_COMPILER=... -DC_COMPILER=...]
#       [-DTOOLCHAIN_FILE=... -DCXX_FLAGS=... -DEMULATOR=word|word|...] -P settings_build.cmake
#
# Builds the five programs with settings other than the defaults (device
# paths inside the scratch directory, another key, prefix, request code,
# authentication mode, sector and slave address), checks that they are
# compiled in, and runs the program tests against that build.

set(_build "${SCRATCH_DIR}/build")
set(_dev "${SCRATCH_DIR}/dev")
set(_prefix "echo settings-build prefix ")
file(REMOVE_RECURSE "${SCRATCH_DIR}")
file(MAKE_DIRECTORY "${_dev}")
# The prefix ends in a space, which "cmake -D" would drop: it goes in an initial cache.
file(WRITE "${SCRATCH_DIR}/settings.cmake" "set(RFID_LAUNCHER_PREFIX \"${_prefix}\" CACHE STRING \"\")\n")

set(_compilers "")
if(CXX_COMPILER)
  list(APPEND _compilers "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
endif()
if(C_COMPILER)
  list(APPEND _compilers "-DCMAKE_C_COMPILER=${C_COMPILER}")
endif()
if(TOOLCHAIN_FILE)
  list(APPEND _compilers "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}")
endif()
if(CXX_FLAGS)
  list(APPEND _compilers "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_C_FLAGS=${CXX_FLAGS}")
endif()
# The runner and the programs of a cross build run under the emulator.
string(REPLACE "|" ";" _emulator "${EMULATOR}")
set(_exec_prefix "")
foreach(word IN LISTS _emulator)
  list(APPEND _exec_prefix "--exec-prefix=${word}")
endforeach()

execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${_build}" -G "${GENERATOR}" ${_compilers}
          -DRFID_BUILD_TESTS=OFF -DRFID_BUILD_EMULATOR=OFF -DRFID_WERROR=ON
          "-DRFID_SPI_DEVICE=${_dev}/spidev" "-DRFID_I2C_DEVICE=${_dev}/i2c" "-DRFID_CHARDEV=${_dev}/rc522"
          -DRFID_KEY=A0a1A2a3A4a5 -C "${SCRATCH_DIR}/settings.cmake" -DRFID_REQUEST_CODE=0x26
          -DRFID_AUTH_MODE=0x61 -DRFID_SECTOR=2 -DRFID_I2C_ADDRESS=0x29 -DRFID_SPI_SPEED_HZ=1000000
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configure with non-default settings failed:\n${output}")
endif()
execute_process(
  COMMAND "${CMAKE_COMMAND}" --build "${_build}" -j 8
          --target rfid_spi_poll rfid_i2c_poll rfid_i2c_poll_lite rfid_dev_poll rfid_launcher
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "build with non-default settings failed:\n${output}")
endif()

# The generated settings.
file(READ "${_build}/generated/rfid_config.h" header)
foreach(expected
    "RFID_SPI_DEVICE[] = \"${_dev}/spidev\";"
    "RFID_I2C_DEVICE[] = \"${_dev}/i2c\";"
    "RFID_CHARDEV[] = \"${_dev}/rc522\";"
    "RFID_KEY[6] = {0xA0, 0xa1, 0xA2, 0xa3, 0xA4, 0xa5};"
    "RFID_LAUNCHER_PREFIX[] = \"${_prefix}\";"
    "RFID_REQUEST_CODE = 38;"
    "RFID_AUTH_MODE = 97;"
    "RFID_SECTOR = 2;"
    "RFID_I2C_ADDRESS = 41;"
    "RFID_SPI_SPEED_HZ = 1000000u;")
  string(FIND "${header}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "rfid_config.h lacks \"${expected}\":\n${header}")
  endif()
endforeach()

# The prefix is in the launcher, the paths in the programs that open them.
foreach(pair "rfid_launcher;${_prefix}" "rfid_launcher;${_dev}/spidev" "rfid_spi_poll;${_dev}/spidev"
             "rfid_i2c_poll;${_dev}/i2c" "rfid_i2c_poll_lite;${_dev}/i2c" "rfid_dev_poll;${_dev}/rc522")
  list(GET pair 0 program)
  list(GET pair 1 text)
  file(STRINGS "${_build}/tools/${program}" found LIMIT_COUNT 1 REGEX "^${text}$")
  if(NOT found)
    message(FATAL_ERROR "${program} does not contain \"${text}\"")
  endif()
endforeach()

# The programs open the scratch paths: a regular file there makes the
# launcher fail in its first SPI request, not in its open.
execute_process(
  COMMAND ${_emulator} "${RUNNER}" "--bin=${_build}/tools" "--spi=${_dev}/spidev" "--i2c=${_dev}/i2c"
          "--dev=${_dev}/rc522"
          --own-paths ${_exec_prefix}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
message("${output}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "program tests against the non-default build failed")
endif()
file(REMOVE_RECURSE "${SCRATCH_DIR}")
