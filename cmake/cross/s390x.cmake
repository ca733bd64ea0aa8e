# SPDX-License-Identifier: MIT
# s390x (64-bit, big-endian): see debian.cmake.
set(DRANNEL_CROSS_TRIPLET s390x-linux-gnu)
set(DRANNEL_CROSS_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
