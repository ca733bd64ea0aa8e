# SPDX-License-Identifier: MIT
# arm64 (aarch64): see debian.cmake.
set(DRANNEL_CROSS_TRIPLET aarch64-linux-gnu)
set(DRANNEL_CROSS_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
