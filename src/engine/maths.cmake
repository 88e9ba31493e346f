# Measurement mathematics: frequency grid, FFT layers, delay finder, impulse responses, merging.
add_library(kv_maths STATIC
  ${CMAKE_CURRENT_LIST_DIR}/fft.cpp
  ${CMAKE_CURRENT_LIST_DIR}/grid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/layers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/delay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/merge.cpp)
target_include_directories(kv_maths PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(kv_maths PUBLIC Threads::Threads PRIVATE PkgConfig::FFTW3F)

file(GLOB KV_MATHS_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/maths/*_test.cpp)
list(FILTER KV_MATHS_TESTS EXCLUDE REGEX "numpy_test\\.cpp$")
kv_test(maths_tests LABELS unit SOURCES ${KV_MATHS_TESTS} DEPS kv_maths PkgConfig::FFTW3F)

# The independent check runs Debian's Python with numpy (the pyenv Python on PATH has none).
find_program(KV_DEBIAN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
kv_test(maths_numpy_tests LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/maths/estimator_numpy_test.cpp
  DEPS kv_maths)
target_compile_definitions(maths_numpy_tests PRIVATE KV_PYTHON3="${KV_DEBIAN_PYTHON3}")

kv_bench(bench_tf SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/tf_bench.cpp DEPS kv_maths PkgConfig::FFTW3F)
