# What `cmake --install` puts into the prefix, and the Debian package that
# `cpack -G DEB` makes of the same files:
#   bin/                       every program of the project
#   lib/                       libapilib.a, libapilib_platform.a
#   lib/cmake/ApiLib/          the CMake package: find_package(ApiLib 1.0)
#   lib/pkgconfig/apilib.pc    pkg-config --cflags --libs apilib
#   include/apilib/            the headers of ApiLib and the platform stand-in
#                              side by side, so that they find each other by
#                              bare name: users write <apilib/ApiManager.h>
#   lib/systemd/system/        dpserver.service, PVSS00qel@.service
#   lib/sysusers.d/            the services' user, pvss-qel
#   share/pvss00qel/           the example project, examples/echo_manager and
#                              the sample settings of the services
#   share/doc/pvss00qel/       the guides, README.md and LICENSE
set(QEL_PACKAGE pvss00qel)
set(CMAKE_INSTALL_DOCDIR share/doc/${QEL_PACKAGE} CACHE PATH "Documentation")
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
set(qel_datadir ${CMAKE_INSTALL_DATADIR}/${QEL_PACKAGE})
set(qel_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/ApiLib)

# --- ApiLib ---
install(TARGETS apilib platform EXPORT ApiLibTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
file(GLOB qel_public_headers ${PROJECT_SOURCE_DIR}/apilib/*.h ${PROJECT_SOURCE_DIR}/platform/*.h)
install(FILES ${qel_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/apilib)
install(EXPORT ApiLibTargets NAMESPACE ApiLib:: DESTINATION ${qel_cmakedir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ApiLibConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/ApiLibConfig.cmake
                              INSTALL_DESTINATION ${qel_cmakedir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ApiLibConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ApiLibConfig.cmake ${PROJECT_BINARY_DIR}/ApiLibConfigVersion.cmake
        DESTINATION ${qel_cmakedir})
file(RELATIVE_PATH QEL_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QEL_PC_TO_PREFIX "${QEL_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/apilib.pc.in ${PROJECT_BINARY_DIR}/apilib.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/apilib.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# --- Programs ---
foreach(program PVSS00qel dpserver dpctl qelcheck qelview)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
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
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/systemd/${unit}.in\" \"${qel_units}/${unit}\" @ONLY)")
  install(FILES ${qel_units}/${unit} DESTINATION lib/systemd/system)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/pvss-qel.sysusers DESTINATION lib/sysusers.d
        RENAME pvss-qel.conf)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/dpserver.env
              ${PROJECT_SOURCE_DIR}/packaging/systemd/PVSS00qel-1.env
        DESTINATION ${qel_datadir}/systemd)

# --- Example and documents ---
install(FILES ${PROJECT_SOURCE_DIR}/examples/project.json ${PROJECT_SOURCE_DIR}/examples/README.md
        DESTINATION ${qel_datadir}/examples)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/echo_manager DESTINATION ${qel_datadir}/examples)
file(GLOB qel_docs ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${qel_docs} ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME systemd.md)

# --- Debian package: cpack -G DEB in the build folder ---
set(QEL_PACKAGE_MAINTAINER "PVSS00qel maintainers <pvss00qel@localhost>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_NAME ${QEL_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "PVSS00qel")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "PVSS00qel register manager, dpserver, dpctl and the ApiLib library")
set(CPACK_PACKAGE_DESCRIPTION
    "PVSS00qel unpacks register dumps and decodes register parameters; dpserver serves datapoints to it, dpctl reads and writes them. ApiLib is the library the manager is built on, with its CMake package and pkg-config file.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QEL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_GENERATOR DEB)
include(CPack)
