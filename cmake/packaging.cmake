# Installation: the shared library with its SONAME links, the public header, a
# CMake package (find_package(kestavor-zel) -> kestavor-zel::kestavor-zel) and
# a pkg-config file. Both descriptions locate the prefix relative to their own
# place, so an installed tree may be moved or installed with --prefix.
# Components: runtime (the library), development (the rest); the front end
# installs itself as the component cli.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZEL_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kestavor-zel)
set(ZEL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS kestavor-zel EXPORT kestavor-zel-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
# The signature helper, where the library looks for it: beside itself.
install(TARGETS zel-verifier RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}/kestavor-zel COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/kestavor-zel.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

install(EXPORT kestavor-zel-targets
  NAMESPACE kestavor-zel::
  FILE kestavor-zel-targets.cmake
  DESTINATION ${ZEL_CMAKE_PACKAGE_DIR} COMPONENT development)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/kestavor-zel-config.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/kestavor-zel-config.cmake
  INSTALL_DESTINATION ${ZEL_CMAKE_PACKAGE_DIR})
# The SONAME carries the major version, so any release of the same major
# version satisfies a request.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/packaging/kestavor-zel-config-version.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/packaging/kestavor-zel-config.cmake
  ${PROJECT_BINARY_DIR}/packaging/kestavor-zel-config-version.cmake
  DESTINATION ${ZEL_CMAKE_PACKAGE_DIR} COMPONENT development)

# pkg-config: the prefix is found from ${pcfiledir}, unless the directories
# were given as absolute paths.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(ZEL_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(ZEL_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${ZEL_PKGCONFIG_DIR}")
  set(ZEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH ZEL_PC_UP "/root/${ZEL_PKGCONFIG_DIR}" "/root")
  string(REGEX REPLACE "/$" "" ZEL_PC_UP "${ZEL_PC_UP}")
  set(ZEL_PC_PREFIX "\${pcfiledir}/${ZEL_PC_UP}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kestavor-zel.pc.in
  ${PROJECT_BINARY_DIR}/packaging/kestavor-zel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/kestavor-zel.pc
  DESTINATION ${ZEL_PKGCONFIG_DIR} COMPONENT development)

# Debian packages, one per component: `cpack -G DEB` in the build tree.
#   libkestavor-zel0    runtime      the library
#   libkestavor-zel-dev development  header, CMake package, pkg-config file
#   zel                 cli          the front end, its JSON module, zel(1) and
#                                    the completion scripts
# dpkg-shlibdeps finds what the binaries link. The library links only the C
# library: it opens libcurl, libsimdjson, libzip, ISA-L, libarchive and
# libcrypto when it first needs each, which no tool can see, so those
# packages are named here, by the SONAMEs the library opens; librnp is the
# signature helper's (kestavor-zel/zel-verifier beside the library).
set(CPACK_PACKAGE_NAME kestavor-zel)
set(CPACK_PACKAGE_VENDOR "kestavor-zel")
set(CPACK_PACKAGE_CONTACT "kestavor-zel developers <kestavor-zel@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime development cli)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# zel links the library of its sibling package, which its Depends names with
# the exact version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
# The library's package gets a shlibs file and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkestavor-zel${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
    "libcurl4, libsimdjson14, libzip4, libisal2, libarchive13, libssl3, librnp0")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Side-by-side installations of the Node.js runtime for one user: the library\n"
    "A shared library with twelve C entry points that lists, installs, activates and\n"
    "removes releases of the Node.js runtime in one storage root.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkestavor-zel-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "Side-by-side installations of the Node.js runtime for one user: development files\n"
    "The header, the CMake package and the pkg-config file of libkestavor-zel.")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME zel)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_CLI_DEPENDS runtime)
set(CPACK_COMPONENT_CLI_DESCRIPTION
    "Side-by-side installations of the Node.js runtime for one user: the command\n"
    "zel installs and activates releases of the Node.js runtime, finds the version a\n"
    "project asks for, and puts it on PATH on each change of directory in bash, zsh\n"
    "and fish, with a manual page and completion scripts for the three shells.")
include(CPack)
