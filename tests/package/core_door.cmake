# The tool, the Python package, the archive plugin and the fuzz targets reach
# the core through boundary/internal_api.h alone.
add_test(NAME package.core_door COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check_core_door.sh ${PROJECT_SOURCE_DIR})
