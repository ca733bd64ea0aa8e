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
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES
  ${PROJECT_SOURCE_DIR}/include/drannel-http.h
  ${PROJECT_SOURCE_DIR}/include/drannel-http-util.h
  ${PROJECT_SOURCE_DIR}/include/drannel-io.h
  ${PROJECT_SOURCE_DIR}/include/drannel-http-exports.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The header-only C++ layers with their folders, beside the C headers they
# include ("../").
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
# carries no link dependency on it and consumers need not find curl. The
# static archive's target links CURL::libcurl and Threads::Threads, which
# the package file finds.
install(EXPORT drannel-http-transportTargets
  NAMESPACE drannel::
  DESTINATION ${DRANNEL_CMAKE_DIR})

get_target_property(DRANNEL_LIBRARY_TYPE drannel-http-transport TYPE)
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

# The .pc file is written when installing (cmake/pkgconfig.cmake), for the
# prefix of that install: the README's `cmake --install build --prefix P`
# gets a file that names P. For the shared library nothing is declared for
# static linking: libcurl stays the library's own dependency, and consumers
# need neither its .pc file nor its headers. The static archive's file adds
# libcurl (Requires.private) for `pkg-config --static`.
set(DRANNEL_PC_PRIVATE "${DRANNEL_STATIC_PC_LINES}")
install(CODE "
  set(DRANNEL_PC_IN \"${CMAKE_CURRENT_LIST_DIR}/drannel-http-transport.pc.in\")
  set(DRANNEL_PC_OUT \"${PROJECT_BINARY_DIR}/drannel-http-transport.pc\")
  set(DRANNEL_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(DRANNEL_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(DRANNEL_PC_PRIVATE \"${DRANNEL_PC_PRIVATE}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/pkgconfig.cmake\")")
install(FILES ${PROJECT_BINARY_DIR}/drannel-http-transport.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
