# Man pages: every man/<program>.<section>.scd (or .scd.in, configured first
# with this build's settings) becomes <program>.<section>.gz with scdoc and is
# installed with its program, in the program's package.  A page of a program
# that this configuration does not build is left out; a page of a program
# that has no package here stops the configure step.

option(RFID_MAN_PAGES "Build and install the man pages (needs scdoc)" ON)

# The package component of each program that has a page.
set(RFID_MAN_COMPONENT_rfid_spi_poll rfid_tools)
set(RFID_MAN_COMPONENT_rfid_i2c_poll rfid_tools)
set(RFID_MAN_COMPONENT_rfid_i2c_poll_lite rfid_tools)
set(RFID_MAN_COMPONENT_rfid_dev_poll rfid_tools)
set(RFID_MAN_COMPONENT_rfid_launcher rfid_tools)
set(RFID_MAN_COMPONENT_rc522-doctor rfid_tools)
set(RFID_MAN_COMPONENT_rc522-card rfid_tools)
set(RFID_MAN_COMPONENT_rc522-sim rc522_sim_cli)
set(RFID_MAN_COMPONENT_rc522d rc522d)

function(rfid_man_pages source_dir)
  set(out_dir "${CMAKE_BINARY_DIR}/man")
  file(MAKE_DIRECTORY "${out_dir}")
  file(WRITE "${out_dir}/pages.txt" "")
  if(NOT RFID_MAN_PAGES)
    message(STATUS "Man pages: off (RFID_MAN_PAGES=OFF)")
    return()
  endif()
  find_program(RFID_SCDOC scdoc)
  if(NOT RFID_SCDOC)
    message(FATAL_ERROR "Man pages need scdoc (Debian package scdoc: apt-get install scdoc, or "
                        "bash scripts/deps.sh); configure with -DRFID_MAN_PAGES=OFF to build without them.")
  endif()
  # Settings as scdoc text: '\', '*' and '_' would be markup.
  foreach(name IN LISTS RFID_SETTINGS ITEMS RFID_KEY_KIND RFID_FIRST_BLOCK RFID_TRAILER_BLOCK RFID_REQUEST_KIND
                                       RFID_LAUNCHER_RISK_NOTE)
    string(REPLACE "\\" "\\\\" value "${${name}}")
    string(REPLACE "*" "\\*" value "${value}")
    string(REPLACE "_" "\\_" value "${value}")
    set(${name}_SCD "${value}")
  endforeach()
  file(GLOB pages CONFIGURE_DEPENDS "${source_dir}/*.scd" "${source_dir}/*.scd.in")
  set(outputs "")
  foreach(page IN LISTS pages)
    get_filename_component(file "${page}" NAME)
    if(NOT file MATCHES "^([A-Za-z0-9_.-]+)[.]([1-8])[.]scd([.]in)?$")
      message(FATAL_ERROR "Man page source ${file}: expected the name <program>.<section>.scd or .scd.in")
    endif()
    set(program "${CMAKE_MATCH_1}")
    set(section "${CMAKE_MATCH_2}")
    set(component "${RFID_MAN_COMPONENT_${program}}")
    if(NOT component)
      message(FATAL_ERROR "Man page ${file}: no package is known for ${program}; add "
                          "RFID_MAN_COMPONENT_${program} to cmake/ManPages.cmake")
    endif()
    if(NOT TARGET ${program})
      continue()
    endif()
    set(source "${page}")
    if(file MATCHES "[.]in$")
      set(source "${out_dir}/${program}.${section}.scd")
      configure_file("${page}" "${source}" @ONLY)
    endif()
    set(output "${out_dir}/${program}.${section}.gz")
    add_custom_command(OUTPUT "${output}"
      # The first line '\" t tells man(1) to run tbl: scdoc writes tables but
      # not that line, and groff 1.23 warns "tbl preprocessor failed" without it.
      COMMAND sh -c "{ printf '%s\\n' \"$4\" && \"$1\" < \"$2\"; } > \"$3\" && gzip -9nf \"$3\"" sh
              "${RFID_SCDOC}" "${source}" "${out_dir}/${program}.${section}" "'\\\" t"
      DEPENDS "${source}"
      COMMENT "Man page ${program}(${section})"
      VERBATIM)
    list(APPEND outputs "${output}")
    install(FILES "${output}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}"
            RENAME "${program}.${section}.gz" COMPONENT ${component})
    file(APPEND "${out_dir}/pages.txt" "${program} ${section}\n")
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${outputs})
endfunction()
