# Installation: the library with its SONAME links, the public headers (the C
# ones and the C++ layers in drannel/), a pkg-config file and a CMake package
# exporting drannel::drannel-http-transport.
include(CMakePackageConfigHelpers)

set(DRANNEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/drannel-http-transport)

install(TARGETS drannel-http-transport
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

# The .pc file finds its prefix from its own location, so the tree stays
# usable when installed with `cmake --install --prefix` somewhere else.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(DRANNEL_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(DRANNEL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(DRANNEL_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(DRANNEL_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
file(RELATIVE_PATH DRANNEL_PC_UP
  /drannel-prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /drannel-prefix)
string(REGEX REPLACE "/$" "" DRANNEL_PC_UP "${DRANNEL_PC_UP}")
set(DRANNEL_PC_PREFIX "\${pcfiledir}/${DRANNEL_PC_UP}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/drannel-http-transport.pc.in
  ${PROJECT_BINARY_DIR}/drannel-http-transport.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/drannel-http-transport.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
