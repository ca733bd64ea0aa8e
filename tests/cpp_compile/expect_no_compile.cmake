# SPDX-License-Identifier: MIT
# Compiles SOURCE with -DDRANNEL_CASE=0, which must succeed, then with
# -DDRANNEL_CASE=${CASE}, which must fail with a diagnostic matching PATTERN.
#   cmake -DCOMPILER=c++ "-DFLAGS=a;b" -DSOURCE=f.cpp -DCASE=1 -DPATTERN=deleted -P expect_no_compile.cmake
foreach(v COMPILER SOURCE CASE PATTERN)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "expect_no_compile: ${v} not given")
  endif()
endforeach()
execute_process(COMMAND ${COMPILER} ${FLAGS} -DDRANNEL_CASE=0 -fsyntax-only ${SOURCE}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the safe form (case 0) does not compile:\n${out}")
endif()
execute_process(COMMAND ${COMPILER} ${FLAGS} -DDRANNEL_CASE=${CASE} -fsyntax-only ${SOURCE}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "case ${CASE} compiled; it must not")
endif()
if(NOT out MATCHES "${PATTERN}")
  message(FATAL_ERROR "case ${CASE} failed, but not with \"${PATTERN}\":\n${out}")
endif()
message(STATUS "case ${CASE} refused as expected")
