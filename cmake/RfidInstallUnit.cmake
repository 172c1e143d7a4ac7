# rfid_install_unit(<unit>.in COMPONENT <component>): installs a systemd unit
# made from a template.  The template is configured now (@VAR@ from the
# caller's variables); %INSTALL_PREFIX% is filled in at install time, since
# `cmake --install --prefix` and cpack (/usr) choose the prefix after the
# configure step and the unit names absolute paths under it.
set(RFID_UNIT_DIR "lib/systemd/system")

function(rfid_install_unit template)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT" "")
  if(NOT arg_COMPONENT OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "rfid_install_unit(${template} COMPONENT <component>)")
  endif()
  get_filename_component(unit "${template}" NAME)
  string(REGEX REPLACE "[.]in$" "" unit "${unit}")
  set(dir "${CMAKE_BINARY_DIR}/units")
  configure_file("${template}" "${dir}/${unit}.tmpl" @ONLY)
  install(CODE "
    file(READ \"${dir}/${unit}.tmpl\" _rfid_unit)
    string(REPLACE \"%INSTALL_PREFIX%\" \"\${CMAKE_INSTALL_PREFIX}\" _rfid_unit \"\${_rfid_unit}\")
    file(WRITE \"${dir}/install/${unit}\" \"\${_rfid_unit}\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${RFID_UNIT_DIR}\" TYPE FILE
         FILES \"${dir}/install/${unit}\")
  " COMPONENT ${arg_COMPONENT})
endfunction()
