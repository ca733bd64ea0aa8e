# SPDX-License-Identifier: MIT
# The static archive (BUILD_SHARED_LIBS=OFF), for package managers and
# projects that link everything statically. It keeps the shared object's
# promises to the program it is linked into:
#  - its only global symbols are the exported functions the version script
#    names: the library's objects are partially linked (`ld -r`) into one
#    object with their section groups dissolved, and every other symbol is
#    made local (objcopy --keep-global-symbols), so no internal name, nor an
#    instance of a C++ template it uses, can clash with the host's;
#  - it needs no C++ runtime (no exceptions, no RTTI, no thread-safe
#    statics, as for the shared object) and runs nothing at load;
#  - linking it brings libcurl and the threads library (the exported CMake
#    target finds them; the .pc file names them for `pkg-config --static`).
# Defines the target drannel-http-transport, with the same name and alias
# as the shared object.
if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "the static archive needs objcopy (binutils), which CMake did not find")
endif()

# GCC gives an inline variable the binding STB_GNU_UNIQUE, which objcopy
# cannot make local; and link-time optimisation would leave the symbols in
# its intermediate code, out of objcopy's reach.
target_compile_options(drannel_objs PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique> -fno-lto)

# The names to keep global: the version script's.
file(STRINGS ${DRANNEL_MAP} drannel_exports REGEX "^ *drannel_[a-z0-9_]+;")
list(TRANSFORM drannel_exports REPLACE "^ *(drannel_[a-z0-9_]+);.*$" "\\1")
list(JOIN drannel_exports "\n" drannel_keep)
set(DRANNEL_KEEP ${PROJECT_BINARY_DIR}/drannel-http-transport.keep)
file(GENERATE OUTPUT ${DRANNEL_KEEP} CONTENT "${drannel_keep}\n")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${DRANNEL_MAP})

set(DRANNEL_STATIC_OBJECT ${PROJECT_BINARY_DIR}/drannel-http-transport.o)
set(drannel_target_flag "")
if(CMAKE_C_COMPILER_TARGET AND CMAKE_C_COMPILE_OPTIONS_TARGET)
  set(drannel_target_flag "${CMAKE_C_COMPILE_OPTIONS_TARGET}${CMAKE_C_COMPILER_TARGET}")
endif()
add_custom_command(OUTPUT ${DRANNEL_STATIC_OBJECT}
  COMMAND ${CMAKE_C_COMPILER} ${drannel_target_flag} -r -nostdlib -Wl,--force-group-allocation
          -o ${DRANNEL_STATIC_OBJECT}.partial $<TARGET_OBJECTS:drannel_objs>
  COMMAND ${CMAKE_OBJCOPY} --keep-global-symbols=${DRANNEL_KEEP}
          ${DRANNEL_STATIC_OBJECT}.partial ${DRANNEL_STATIC_OBJECT}
  COMMAND ${CMAKE_COMMAND} -E remove ${DRANNEL_STATIC_OBJECT}.partial
  DEPENDS $<TARGET_OBJECTS:drannel_objs> ${DRANNEL_KEEP}
  COMMENT "Linking the library's objects into one, exporting its public functions alone"
  COMMAND_EXPAND_LISTS VERBATIM)

add_library(drannel-http-transport STATIC ${DRANNEL_STATIC_OBJECT})
add_dependencies(drannel-http-transport drannel_objs)
# libcurl as the build found it; as installed, as a consumer's
# find_package(CURL) gives it (CMake's FindCURL, or curl's own package file
# as vcpkg and Conan provide it).
target_link_libraries(drannel-http-transport INTERFACE
  "$<BUILD_INTERFACE:$<LINK_ONLY:PkgConfig::CURL>>"
  "$<INSTALL_INTERFACE:$<LINK_ONLY:CURL::libcurl>>"
  "$<LINK_ONLY:Threads::Threads>")

# What the .pc file adds for static linking.
set(DRANNEL_STATIC_PC_LINES "Requires.private: libcurl\n")
if(CMAKE_THREAD_LIBS_INIT)
  string(APPEND DRANNEL_STATIC_PC_LINES "Libs.private: ${CMAKE_THREAD_LIBS_INIT}\n")
endif()
