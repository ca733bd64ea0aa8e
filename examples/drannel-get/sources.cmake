# SPDX-License-Identifier: MIT
# The units of drannel-get, for every target that builds it (the program, the
# benchmark's copy, the fuzz targets that reach its readers).
set(DRANNEL_GET_DIR ${CMAKE_CURRENT_LIST_DIR})
set(DRANNEL_GET_UNITS util progress validators wire output retry answer stream segments md5 cli)
set(DRANNEL_GET_LIB_SOURCES)
foreach(u ${DRANNEL_GET_UNITS})
  list(APPEND DRANNEL_GET_LIB_SOURCES ${DRANNEL_GET_DIR}/${u}.c)
endforeach()
set(DRANNEL_GET_SOURCES ${DRANNEL_GET_LIB_SOURCES} ${DRANNEL_GET_DIR}/main.c)
