# SPDX-License-Identifier: MIT
# Cross-builds with Debian's cross compiler for DRANNEL_CROSS_TRIPLET against
# the target's own libraries unpacked in the root $ENV{DRANNEL_SYSROOT}
# (scripts/debian-root.sh sysroot), and runs what it builds (the tests, and
# GoogleTest's discovery at build time) under qemu-user with that root as
# the library prefix. Included by the per-architecture files beside it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${DRANNEL_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${DRANNEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${DRANNEL_CROSS_TRIPLET}-g++)
if(NOT DEFINED ENV{DRANNEL_SYSROOT} OR NOT IS_DIRECTORY "$ENV{DRANNEL_SYSROOT}")
  message(FATAL_ERROR "DRANNEL_SYSROOT must name the target's root")
endif()
set(CMAKE_SYSROOT $ENV{DRANNEL_SYSROOT})
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${DRANNEL_CROSS_PROCESSOR}-static -L ${CMAKE_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the target's .pc files, and prefixes their paths with the root.
set(ENV{PKG_CONFIG_LIBDIR}
    "${CMAKE_SYSROOT}/usr/lib/${DRANNEL_CROSS_TRIPLET}/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CMAKE_SYSROOT})
