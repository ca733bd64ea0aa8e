# SPDX-License-Identifier: MIT
# Installation: the library with its SONAME links, the public headers (the C
# ones and the C++ layers in drannel/), a pkg-config file, a CMake package
# exporting drannel::drannel-http-transport and the C++ layers' interface
# targets, and the licence.
include(CMakePackageConfigHelpers)

set(DRANNEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/drannel-http-transport)

install(TARGETS drannel-http-transport drannel_http_cpp drannel_testing
  EXPORT drannel-http-transportTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES
  ${PROJECT_SOURCE_DIR}/include/drannel-http.h
  ${PROJECT_SOURCE_DIR}/include/drannel-http-util.h
  ${PROJECT_SOURCE_DIR}/include/drannel-io.h
  ${PROJECT_SOURCE_DIR}/include/drannel-http-exports.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The header-only C++ layers, beside the C headers they include ("../").
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/drannel/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/drannel
  FILES_MATCHING PATTERN "*.hpp")

# The licence goes to the documentation folder, named after the library
# unless the caller names one (CMAKE_INSTALL_DOCDIR).
if("$CACHE{CMAKE_INSTALL_DOCDIR}" STREQUAL "")
  set(CMAKE_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/libdrannel-http-transport)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# libcurl is linked privately into the shared object, so the exported target
# carries no link dependency on it and consumers need not find curl.
install(EXPORT drannel-http-transportTargets
  NAMESPACE drannel::
  DESTINATION ${DRANNEL_CMAKE_DIR})

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/drannel-http-transportConfig.cmake.in
  ${PROJECT_BINARY_DIR}/drannel-http-transportConfig.cmake
  INSTALL_DESTINATION ${DRANNEL_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/drannel-http-transportConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/drannel-http-transportConfig.cmake
  ${PROJECT_BINARY_DIR}/drannel-http-transportConfigVersion.cmake
  DESTINATION ${DRANNEL_CMAKE_DIR})

# The .pc file names the absolute install prefix, as GNUInstallDirs gives
# it, so that pkg-config recognises /usr/include and the multiarch libdir as
# system directories and leaves them out of --cflags and --libs. Only the
# shared library is installed, so nothing is declared for static linking:
# libcurl stays the library's own dependency, and consumers need neither its
# .pc file nor its headers.
set(DRANNEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(DRANNEL_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
set(DRANNEL_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
foreach(v LIBDIR INCLUDEDIR)
  string(FIND "${DRANNEL_PC_${v}}" "${CMAKE_INSTALL_PREFIX}/" at)
  if(at EQUAL 0)
    string(REPLACE "${CMAKE_INSTALL_PREFIX}/" "\${prefix}/" DRANNEL_PC_${v} "${DRANNEL_PC_${v}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/drannel-http-transport.pc.in
  ${PROJECT_BINARY_DIR}/drannel-http-transport.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/drannel-http-transport.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
