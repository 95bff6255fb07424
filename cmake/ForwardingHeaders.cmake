# ApiLib's users include its headers, and those of the platform stand-in, as
# <apilib/NAME.h>: installed, they all live in include/apilib/ (see
# Install.cmake). In the tree they sit in apilib/ and platform/, so the build
# offers the same names through one forwarding header each, in
# QEL_FORWARDING_INCLUDE_DIR/apilib/.
set(QEL_FORWARDING_INCLUDE_DIR ${PROJECT_BINARY_DIR}/forwarding-include)

# Writes the forwarding headers of the headers in `dir` (not of its sub-folders).
function(qel_forward_headers dir)
  file(GLOB headers CONFIGURE_DEPENDS ${dir}/*.h)
  foreach(header ${headers})
    get_filename_component(name ${header} NAME)
    set(QEL_FORWARDED_HEADER ${header})
    # configure_file writes only on a change, so a new configure run does
    # not rebuild what includes them.
    configure_file(${PROJECT_SOURCE_DIR}/cmake/ForwardingHeader.h.in
                   ${QEL_FORWARDING_INCLUDE_DIR}/apilib/${name} @ONLY)
  endforeach()
endfunction()
