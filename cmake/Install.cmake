# What `cmake --install` puts into the prefix, and the Debian packages that
# `cpack -G DEB` makes of the same files, one per install component:
#
# pvss00qel (component programs): the programs and their services
#   bin/                       every program of QEL_PROGRAMS (CMakeLists.txt)
#   lib/systemd/system/        dpserver.service, PVSS00qel@.service
#   lib/sysusers.d/            the services' user, pvss-qel
#   share/man/man1/            a manual page per program
#   share/bash-completion/completions/
#                              the completion of every program's commands,
#                              options and element names
#   share/pvss00qel/           the example project and the sample settings of
#                              the services
#   share/doc/pvss00qel/       the user guides, README.md, copyright, changelog
# libapilib-dev (component dev): ApiLib for managers of one's own
#   lib/                       libapilib.a, libapilib_platform.a
#   lib/cmake/ApiLib/          the CMake package: find_package(ApiLib 1.0)
#   lib/pkgconfig/apilib.pc    pkg-config --cflags --libs apilib
#   include/apilib/            the public headers of ApiLib and of the platform
#                              stand-in side by side, so that they find each
#                              other by bare name: users write
#                              <apilib/ApiManager.h>
#   share/pvss00qel/examples/echo_manager/
#   share/doc/libapilib-dev/   docs/apilib.md, copyright, changelog
# pvss00qel-dbgsym (component dbgsym): the programs' debug information
#   lib/debug/.build-id/       one file per program, named by its build id
#                              (the package build compiles with -g:
#                              scripts/build-install-tree.sh); the programs
#                              themselves are installed stripped by CPack
# The license text goes into share/doc/pvss00qel/ of a plain install only
# (component license); the packages' copyright files name it.
set(QEL_PACKAGE pvss00qel)
set(QEL_DEV_PACKAGE libapilib-dev)
set(CMAKE_INSTALL_DOCDIR share/doc/${QEL_PACKAGE} CACHE PATH "Documentation")
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
set(qel_datadir ${CMAKE_INSTALL_DATADIR}/${QEL_PACKAGE})
set(qel_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/ApiLib)
set(qel_dev_docdir ${CMAKE_INSTALL_DATADIR}/doc/${QEL_DEV_PACKAGE})

# --- ApiLib ---
install(TARGETS apilib platform EXPORT ApiLibTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The headers each library offers (QEL_INSTALLED_HEADERS, set where it is
# defined): ApiLib's interface, not apilib/internal/; the platform's API and
# the engine that a manager's tests run on, not the rest of platform/engine/
# nor platform/net/.
get_target_property(qel_apilib_headers apilib QEL_INSTALLED_HEADERS)
get_target_property(qel_platform_headers platform QEL_INSTALLED_HEADERS)
install(FILES ${qel_apilib_headers} ${qel_platform_headers}
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/apilib COMPONENT dev)
install(EXPORT ApiLibTargets NAMESPACE ApiLib:: DESTINATION ${qel_cmakedir} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ApiLibConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/ApiLibConfig.cmake
                              INSTALL_DESTINATION ${qel_cmakedir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ApiLibConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ApiLibConfig.cmake ${PROJECT_BINARY_DIR}/ApiLibConfigVersion.cmake
        DESTINATION ${qel_cmakedir} COMPONENT dev)
file(RELATIVE_PATH QEL_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QEL_PC_TO_PREFIX "${QEL_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/apilib.pc.in ${PROJECT_BINARY_DIR}/apilib.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/apilib.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# --- Programs, their manual pages and their completion ---
# Manual pages go compressed, as Debian ships them (gzip -n: no name or
# time in the header, so the same page gives the same file).
set(qel_gz ${PROJECT_BINARY_DIR}/packaging)
function(qel_gzip source output)
  add_custom_command(OUTPUT ${output}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${qel_gz}
                     COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${source} ${output}
                     DEPENDS ${source} VERBATIM)
endfunction()
set(qel_compressed)
install(CODE [[
  # Copies the debug information of PROGRAM into
  # lib/debug/.build-id/XX/YYYY.debug of the prefix installed to; a program
  # linked without a build id has no place there and is skipped
  # (scripts/check-package.sh requires the files of the package).
  function(qel_install_debug_file program)
    execute_process(COMMAND readelf -n "${program}" OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
    if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
      message(STATUS "No debug file for ${program}: it has no build id")
      return()
    endif()
    set(dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/${CMAKE_MATCH_1}")
    file(MAKE_DIRECTORY "${dir}")
    execute_process(COMMAND objcopy --only-keep-debug --compress-debug-sections "${program}"
                            "${dir}/${CMAKE_MATCH_2}.debug" COMMAND_ERROR_IS_FATAL ANY)
    file(CHMOD "${dir}/${CMAKE_MATCH_2}.debug" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endfunction()]] COMPONENT dbgsym)
foreach(program ${QEL_PROGRAMS})
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
    # Its debug information, filed under its build id where gdb looks for it.
    install(CODE "qel_install_debug_file(\"$<TARGET_FILE:${program}>\")" COMPONENT dbgsym)
    install(FILES ${QEL_COMPLETION}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program}
            COMPONENT programs)
    set(page ${PROJECT_SOURCE_DIR}/packaging/man/${program}.1)
    if(EXISTS ${page})
      qel_gzip(${page} ${qel_gz}/${program}.1.gz)
      list(APPEND qel_compressed ${qel_gz}/${program}.1.gz)
      install(FILES ${qel_gz}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
    endif()
  endif()
endforeach()

# --- Services ---
# The units name the programs by absolute path, so they are written at
# install time, for the prefix actually installed to (cmake --install
# --prefix, or /usr in the Debian package).
set(qel_units ${PROJECT_BINARY_DIR}/systemd)
foreach(unit dpserver.service PVSS00qel@.service)
  install(CODE "
    set(QEL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(QEL_DATADIR \"\${CMAKE_INSTALL_PREFIX}/${qel_datadir}\")
    set(QEL_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/systemd/${unit}.in\" \"${qel_units}/${unit}\" @ONLY)"
    COMPONENT programs)
  install(FILES ${qel_units}/${unit} DESTINATION lib/systemd/system COMPONENT programs)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/pvss-qel.sysusers DESTINATION lib/sysusers.d
        RENAME pvss-qel.conf COMPONENT programs)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/dpserver.env
              ${PROJECT_SOURCE_DIR}/packaging/systemd/PVSS00qel-1.env
        DESTINATION ${qel_datadir}/systemd COMPONENT programs)

# --- Examples and documents ---
install(FILES ${PROJECT_SOURCE_DIR}/examples/project.json ${PROJECT_SOURCE_DIR}/examples/config-only.json
              ${PROJECT_SOURCE_DIR}/examples/README.md
        DESTINATION ${qel_datadir}/examples COMPONENT programs)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/echo_manager DESTINATION ${qel_datadir}/examples
        COMPONENT dev)
file(GLOB qel_docs ${PROJECT_SOURCE_DIR}/docs/*.md)
list(REMOVE_ITEM qel_docs ${PROJECT_SOURCE_DIR}/docs/apilib.md)
install(FILES ${qel_docs} ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT programs)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME systemd.md COMPONENT programs)
install(FILES ${PROJECT_SOURCE_DIR}/docs/apilib.md DESTINATION ${qel_dev_docdir} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license)
# Each package's copyright and changelog (packaging/debian/changelog, whose
# first entry carries PROJECT_VERSION).
qel_gzip(${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${qel_gz}/changelog.gz)
list(APPEND qel_compressed ${qel_gz}/changelog.gz)
foreach(component_docdir "programs;${CMAKE_INSTALL_DOCDIR}" "dev;${qel_dev_docdir}"
                         "dbgsym;${CMAKE_INSTALL_DATADIR}/doc/${QEL_PACKAGE}-dbgsym")
  list(GET component_docdir 0 component)
  list(GET component_docdir 1 docdir)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${qel_gz}/changelog.gz
          DESTINATION ${docdir} COMPONENT ${component})
endforeach()
add_custom_target(qel_packaging_files ALL DEPENDS ${qel_compressed})

# --- Debian packages: cpack -G DEB in the build folder ---
set(QEL_DEB_MAINTAINER "PVSS00qel maintainers <pvss00qel@example.org>"
    CACHE STRING "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_NAME ${QEL_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "PVSS00qel")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs dev dbgsym)
# The programs go stripped; their debug information is in the dbgsym
# component.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QEL_DEB_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME ${QEL_PACKAGE})
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION misc)
set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION
    "register dump manager for a SCADA platform, with its datapoint server
PVSS00qel is a manager process of a SCADA platform. It unpacks the
32-bit register dumps written into instance datapoints into one element per
register, and decodes the configured bit fields of every register into
typed parameter elements.
.
dpserver serves the datapoints of a project file to the managers; dpctl
lists, reads, writes and watches them; qelcheck checks a configuration
before the manager runs. The package holds the systemd units
dpserver.service and PVSS00qel@.service.")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SHLIBDEPS ON)
# adduser: the user of the services, where systemd-sysusers is not there.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
                                                ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
                                                ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${QEL_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "library for writing manager processes of a SCADA platform
ApiLib is the library PVSS00qel is built on: a manager base class with
main loop and hotlink routing, a named-item hash table, datapoint objects
that read, subscribe and write, write batches, typed setters and readers,
element enumeration and log stamps.
.
The package holds ApiLib's headers and static libraries with the platform
stand-in they build on, a CMake package (find_package(ApiLib)), a
pkg-config file (apilib) and an example manager.")
set(CPACK_DEBIAN_DBGSYM_PACKAGE_NAME ${QEL_PACKAGE}-dbgsym)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_DEPENDS "${QEL_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DBGSYM_DESCRIPTION "debug symbols for pvss00qel
The debug information of PVSS00qel, dpserver, dpctl and qelcheck, filed
under each program's build id, where gdb finds it.")
set(CPACK_GENERATOR DEB)
include(CPack)
