# Installation: the shared library with its soname, the C header, a CMake package exporting
# ondrel::ondrel and a pkg-config file. Only the shared library and codr.h are delivered; the static
# core, the tests and the demo stay in the build tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ONDREL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ondrel)

install(TARGETS ondrel EXPORT ondrelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/ondrel/codr.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ondrel)

install(EXPORT ondrelTargets NAMESPACE ondrel:: DESTINATION ${ONDREL_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ondrelConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/ondrelConfig.cmake
                              INSTALL_DESTINATION ${ONDREL_INSTALL_CMAKEDIR})
# The soname carries the major number, so any release of the same major version will do.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ondrelConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ondrelConfig.cmake ${PROJECT_BINARY_DIR}/ondrelConfigVersion.cmake
        DESTINATION ${ONDREL_INSTALL_CMAKEDIR})

# The pkg-config file finds the prefix from its own place, so `cmake --install --prefix` at any
# later time, DESTDIR staging and a moved tree all give correct paths.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ONDREL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(ONDREL_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(ONDREL_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH ONDREL_PC_UP /ondrel/${CMAKE_INSTALL_LIBDIR}/pkgconfig /ondrel)
  string(REGEX REPLACE "/$" "" ONDREL_PC_UP "${ONDREL_PC_UP}")
  set(ONDREL_PC_PREFIX "\${pcfiledir}/${ONDREL_PC_UP}")
  set(ONDREL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(ONDREL_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/ondrel.pc.in ${PROJECT_BINARY_DIR}/ondrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ondrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Installs into a scratch prefix and builds the example host against that copy alone, once with
# find_package and once with pkg-config on a plain compiler line.
if(ONDREL_TESTS)
  add_test(NAME install_and_use
           COMMAND ${PROJECT_SOURCE_DIR}/tests/install/install_and_use ${PROJECT_SOURCE_DIR}
                   ${PROJECT_BINARY_DIR} ${CMAKE_INSTALL_LIBDIR} ${PROJECT_VERSION} ${CMAKE_COMMAND}
                   ${CMAKE_C_COMPILER})
  set_tests_properties(install_and_use PROPERTIES ENVIRONMENT "OMP_NUM_THREADS=2" TIMEOUT 300)
endif()
