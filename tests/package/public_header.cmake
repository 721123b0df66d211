# The public header compiles, warning-free and pedantic, as C from C89 on and
# as C++ from C++98 on.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR CMAKE_CROSSCOMPILING)
  return()
endif()
add_test(NAME package.public_header
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check_header.sh "${CMAKE_C_COMPILER}" "${CMAKE_CXX_COMPILER}"
          ${PROJECT_BINARY_DIR}/include ${CMAKE_CURRENT_BINARY_DIR}/package-header)
