# rfid_need(TOOL FOUND PACKAGE WHAT [OR]): stops the configure step when a
# library one of our tools needs is missing, naming the Debian package to
# install; OR adds another way out (e.g. an option that leaves the tool out).
function(rfid_need tool found package what)
  if(NOT ${found})
    set(_or "")
    if(ARGC GREATER 4)
      set(_or ", or ${ARGV4}")
    endif()
    message(FATAL_ERROR "${tool} needs ${what}: install the Debian package ${package} "
                        "(scripts/deps.sh installs it; for a cross build the :arm64/:armhf one)${_or}")
  endif()
endfunction()
