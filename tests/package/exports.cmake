# The shared library exports AutoCropDect alone, under the SONAME and file name
# that hosts link and load. ELF tools only: other platforms and cross builds
# are checked elsewhere.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR CMAKE_CROSSCOMPILING OR NOT TARGET quorvel)
  return()
endif()
add_test(NAME package.exports
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check_exports.sh $<TARGET_FILE:quorvel> "${CMAKE_NM}" "${CMAKE_READELF}"
          ${PROJECT_VERSION} ${PROJECT_VERSION_MAJOR})
