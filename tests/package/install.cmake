# cmake --install of this build into a scratch prefix, then the C host of
# examples/c_host built and run against the installed tree in both ways an
# embedder finds it: find_package(Quorvel) and pkg-config. The host is built
# with this build's C flags, so that a sanitizer build's library meets a host
# that carries the same runtime.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR CMAKE_CROSSCOMPILING OR NOT QUORVEL_INSTALL)
  return()
endif()
set(QUORVEL_PACKAGE_PREFIX ${CMAKE_CURRENT_BINARY_DIR}/package-install)
set(QUORVEL_CHECK_INSTALL sh ${CMAKE_CURRENT_LIST_DIR}/check_install.sh)
find_program(QUORVEL_PKG_CONFIG NAMES pkg-config pkgconf)

add_test(NAME package.install
  COMMAND ${QUORVEL_CHECK_INSTALL} install ${QUORVEL_PACKAGE_PREFIX} ${PROJECT_BINARY_DIR} "$<CONFIG>"
          "${CMAKE_COMMAND}" ${CMAKE_INSTALL_LIBDIR} ${CMAKE_INSTALL_INCLUDEDIR}
          ${PROJECT_VERSION} ${PROJECT_VERSION_MAJOR})
add_test(NAME package.install_find_package
  COMMAND ${QUORVEL_CHECK_INSTALL} find_package ${QUORVEL_PACKAGE_PREFIX} ${PROJECT_SOURCE_DIR}/examples/c_host
          ${CMAKE_CURRENT_BINARY_DIR}/package-host-cmake "${CMAKE_C_COMPILER}" "${CMAKE_C_FLAGS}"
          "${CMAKE_EXE_LINKER_FLAGS}" "${CMAKE_COMMAND}" "${CMAKE_GENERATOR}")
add_test(NAME package.install_pkg_config
  COMMAND ${QUORVEL_CHECK_INSTALL} pkg_config ${QUORVEL_PACKAGE_PREFIX} ${PROJECT_SOURCE_DIR}/examples/c_host
          ${CMAKE_CURRENT_BINARY_DIR}/package-host-pc "${CMAKE_C_COMPILER}" "${CMAKE_C_FLAGS}"
          "${CMAKE_EXE_LINKER_FLAGS}" "${QUORVEL_PKG_CONFIG}" ${CMAKE_INSTALL_LIBDIR})
set_tests_properties(package.install PROPERTIES FIXTURES_SETUP quorvel_installed)
set_tests_properties(package.install_find_package package.install_pkg_config PROPERTIES
  FIXTURES_REQUIRED quorvel_installed SKIP_RETURN_CODE 77)
