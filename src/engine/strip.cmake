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

file(GLOB KV_STRIP_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/strip/*_test.cpp)
list(FILTER KV_STRIP_TESTS EXCLUDE REGEX "numpy_test\\.cpp$")
kv_test(strip_tests LABELS unit SOURCES ${KV_STRIP_TESTS} DEPS kv_strip)
target_include_directories(strip_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})

# The independent check of filter and band responses runs Debian's Python with numpy (the pyenv
# Python on PATH has none).
find_program(KV_DEBIAN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
kv_test(strip_numpy_tests LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/strip/strip_numpy_test.cpp
  DEPS kv_strip)
target_compile_definitions(strip_numpy_tests PRIVATE KV_PYTHON3="${KV_DEBIAN_PYTHON3}")

kv_bench(bench_strip SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/bench_strip.cpp DEPS kv_strip)
target_include_directories(bench_strip PRIVATE ${CMAKE_CURRENT_LIST_DIR})
