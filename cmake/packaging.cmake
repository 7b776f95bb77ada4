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
