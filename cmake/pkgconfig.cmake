# SPDX-License-Identifier: MIT
# Run by `cmake --install` (install(CODE) in cmake/install.cmake): writes the
# .pc file for the prefix of this install, CMAKE_INSTALL_PREFIX as the
# install sees it (`--prefix` overrides the configured one; DESTDIR is not
# part of it, as of no installed path). The prefix is absolute, never
# relative to the .pc file, so that pkg-config recognises /usr/include and
# the multiarch library directory as system directories and leaves them out
# of --cflags and --libs. A library or include directory configured as an
# absolute path stays as given.
# In: DRANNEL_PC_IN, DRANNEL_PC_OUT, DRANNEL_PC_LIBDIR and
# DRANNEL_PC_INCLUDEDIR (CMAKE_INSTALL_LIBDIR and _INCLUDEDIR as
# configured), DRANNEL_PC_PRIVATE (the lines for static linking, or empty)
# and PROJECT_VERSION.
# `--prefix /` arrives as the empty prefix.
string(REGEX REPLACE "/+$" "" DRANNEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
if(DRANNEL_PC_PREFIX STREQUAL "")
  set(DRANNEL_PC_PREFIX "/")
endif()
if(NOT IS_ABSOLUTE "${DRANNEL_PC_PREFIX}")
  message(FATAL_ERROR "the install prefix ${DRANNEL_PC_PREFIX} is not an absolute path")
endif()
# Under the prefix, a directory is named through ${prefix}; with the prefix
# "/" (base empty) it is named in full.
if(DRANNEL_PC_PREFIX STREQUAL "/")
  set(base "")
else()
  set(base "${DRANNEL_PC_PREFIX}")
endif()
foreach(v LIBDIR INCLUDEDIR)
  set(dir "${DRANNEL_PC_${v}}")
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${base}/${dir}")
  endif()
  string(LENGTH "${base}/" n)
  string(SUBSTRING "${dir}" 0 ${n} head)
  if(NOT base STREQUAL "" AND head STREQUAL "${base}/")
    string(SUBSTRING "${dir}" ${n} -1 tail)
    set(dir "\${prefix}/${tail}")
  endif()
  set(DRANNEL_PC_${v} "${dir}")
endforeach()
configure_file("${DRANNEL_PC_IN}" "${DRANNEL_PC_OUT}" @ONLY)
