# What a target may include is what its include folders offer, so each
# layer offers its headers through a folder of its own in the build tree,
# QEL_INCLUDE_ROOT/<layer>/, that holds one forwarding header per header it
# offers and nothing else: a header that a layer does not offer is not found
# by a target that links it. Every header is offered under its bare name
# ("Manager.h", or "net/WireCodec.h" below a prefix) and, where it is
# installed, as <apilib/NAME.h>, the name users of the installed library
# write (see Install.cmake).
set(QEL_INCLUDE_ROOT ${PROJECT_BINARY_DIR}/include)

# Writes into `root` a forwarding header for each header given after it
# (absolute paths), named `prefix` followed by the header's own name.
function(qel_offer_headers root prefix)
  foreach(header ${ARGN})
    get_filename_component(name ${header} NAME)
    set(QEL_FORWARDED_HEADER ${header})
    # configure_file writes only on a change, so a new configure run does
    # not rebuild what includes them.
    configure_file(${PROJECT_SOURCE_DIR}/cmake/ForwardingHeader.h.in ${root}/${prefix}${name} @ONLY)
  endforeach()
endfunction()
