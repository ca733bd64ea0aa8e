# SPDX-License-Identifier: MIT
# The units of drannel-get, for every target that builds it (the program, the
# benchmark's copy, the fuzz targets that reach its readers).
set(DRANNEL_GET_DIR ${CMAKE_CURRENT_LIST_DIR})
set(DRANNEL_GET_UNITS util progress validators wire output retry answer stream segments md5 cli)
set(DRANNEL_GET_LIB_SOURCES)
# The digests, the rate limit, -O names, the JSON result and -i lists.
list(APPEND DRANNEL_GET_UNITS digest rate names json input)
# -O and the --input-file list's workers.
list(APPEND DRANNEL_GET_UNITS many)
# The checks of the result, --if-changed and the JSON result.
list(APPEND DRANNEL_GET_UNITS check replace report)
foreach(u ${DRANNEL_GET_UNITS})
  list(APPEND DRANNEL_GET_LIB_SOURCES ${DRANNEL_GET_DIR}/${u}.c)
endforeach()
set(DRANNEL_GET_SOURCES ${DRANNEL_GET_LIB_SOURCES} ${DRANNEL_GET_DIR}/main.c)
# What every target built from those units links besides the library: the
# digest unit's SHA-256 and SHA-512 come from libcrypto (OpenSSL's EVP), which
# only drannel-get links; the shared library never does.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
set(DRANNEL_GET_LIBS OpenSSL::Crypto Threads::Threads)
