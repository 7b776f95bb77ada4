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
set(ZEL_PACKAGE_MAINTAINER "kestavor-zel developers <kestavor-zel@example.org>" CACHE STRING
    "Maintainer of the Debian packages, as \"Name <address>\": set it to whoever builds and ships them")
if(NOT ZEL_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
  message(FATAL_ERROR "ZEL_PACKAGE_MAINTAINER must read \"Name <user@host.domain>\", not ${ZEL_PACKAGE_MAINTAINER}")
endif()
set(CPACK_PACKAGE_NAME kestavor-zel)
set(CPACK_PACKAGE_VENDOR "kestavor-zel")
set(CPACK_PACKAGE_CONTACT "${ZEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime development cli)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# zel links the library of its sibling package, which its Depends names with
# the exact version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
# The library's package gets a shlibs file, and the ldconfig trigger in place
# of the maintainer scripts that CPack would give it (see
# debian_ldconfig_trigger.cmake).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian_ldconfig_trigger.cmake)
# The packaged binaries are stripped. (CPack 3.25's -dbgsym packages list
# absolute build paths in their md5sums and carry no copyright file, so
# there are none; the build tree keeps the debugging information.)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkestavor-zel${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
    "libcurl4, libsimdjson14, libzip4, libisal2, libarchive13, liblzma5, libssl3, librnp0")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
# Each description: its package's summary line, then lines of at most 80
# columns. CPack puts a summary of the project's own before every
# description unless that summary is the one CPack makes for none.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "\
Side-by-side installations of the Node.js runtime: the library
A shared library with twelve C entry points that lists the releases of the
Node.js runtime, installs them side by side in one storage root, with their
checksums and signatures checked, activates one and removes them.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkestavor-zel-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "\
Side-by-side installations of the Node.js runtime: development files
The C header, the CMake package (find_package(kestavor-zel)) and the
pkg-config file of libkestavor-zel, for front ends that use the library.")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME zel)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_CLI_DEPENDS runtime)
set(CPACK_COMPONENT_CLI_DESCRIPTION "\
Side-by-side installations of the Node.js runtime: the command
zel installs and activates releases of the Node.js runtime, finds the version
a project asks for, and puts it on PATH on each change of directory in bash,
zsh and fish, with a manual page and completion scripts for the three shells.")

# Each package's /usr/share/doc/PACKAGE: a machine-readable copyright file
# made of the paragraphs below packaging/debian/copyright that cover what the
# package holds (the licence paragraphs its Files paragraphs name follow
# them), and the changelog, compressed as Debian keeps it. The packages are
# native, so the changelog is changelog.gz; its newest entry must be this
# version's.
set(ZEL_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
file(STRINGS ${ZEL_DEBIAN_DIR}/changelog ZEL_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT ZEL_CHANGELOG_TOP MATCHES "^kestavor-zel \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "The newest entry of packaging/debian/changelog is not version ${PROJECT_VERSION}: ${ZEL_CHANGELOG_TOP}")
endif()
configure_file(${ZEL_DEBIAN_DIR}/changelog ${PROJECT_BINARY_DIR}/packaging/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/debian/changelog.gz
  COMMAND ${CMAKE_COMMAND} "-DCOMMAND=gzip|-9|-n|-c|${PROJECT_BINARY_DIR}/packaging/debian/changelog"
          -DOUTPUT=${PROJECT_BINARY_DIR}/packaging/debian/changelog.gz -P ${PROJECT_SOURCE_DIR}/cli/run_to_file.cmake
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/debian/changelog
  COMMENT "The Debian changelog" VERBATIM)
add_custom_target(zel-debian-changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/debian/changelog.gz)

function(zel_debian_docs component package)
  file(READ ${ZEL_DEBIAN_DIR}/copyright/header text)
  set(licenses)
  foreach(part IN LISTS ARGN)
    set(file ${ZEL_DEBIAN_DIR}/copyright/files-${part})
    file(READ ${file} paragraph)
    string(APPEND text "\n${paragraph}")
    string(REGEX MATCH "\nLicense: ([^\n]+)" ignored "${paragraph}")
    string(REPLACE " with " "-with-" license "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "-with-(.*) exception$" "-with-\\1" license "${license}")
    list(APPEND licenses ${license})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  endforeach()
  list(REMOVE_DUPLICATES licenses)
  foreach(license IN LISTS licenses)
    file(READ ${ZEL_DEBIAN_DIR}/copyright/license-${license} paragraph)
    string(APPEND text "\n${paragraph}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZEL_DEBIAN_DIR}/copyright/license-${license})
  endforeach()
  set(dir ${PROJECT_BINARY_DIR}/packaging/debian/${package})
  file(CONFIGURE OUTPUT ${dir}/copyright CONTENT "${text}" @ONLY)
  install(FILES ${dir}/copyright ${PROJECT_BINARY_DIR}/packaging/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endfunction()
zel_debian_docs(runtime libkestavor-zel${PROJECT_VERSION_MAJOR} kestavor-zel release-keys rapidjson simdjson libstdc++)
zel_debian_docs(development libkestavor-zel-dev kestavor-zel)
zel_debian_docs(cli zel kestavor-zel rapidjson simdjson cli11 libstdc++)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZEL_DEBIAN_DIR}/copyright/header ${ZEL_DEBIAN_DIR}/changelog)
include(CPack)
