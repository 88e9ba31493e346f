# Strip mathematics: strip responses and limits, traces through strips and their predicted sum,
# the alignment search, the position average, the target curve, the EQ fit and microphone
# calibration files.
add_library(kv_strip STATIC
  ${CMAKE_CURRENT_LIST_DIR}/design.cpp
  ${CMAKE_CURRENT_LIST_DIR}/predict.cpp
  ${CMAKE_CURRENT_LIST_DIR}/align.cpp
  ${CMAKE_CURRENT_LIST_DIR}/target.cpp
  ${CMAKE_CURRENT_LIST_DIR}/average.cpp
  ${CMAKE_CURRENT_LIST_DIR}/eqfit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/miccal.cpp)
target_include_directories(kv_strip PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kv_strip PUBLIC kv_project kv_maths kv_util)
