# Project model: the records with their text form, the trace computations, the project file,
# the disk writer, project names and the store.
file(GLOB KV_PROJECT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/project_*.cpp)
add_library(kv_project STATIC ${KV_PROJECT_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/trace.cpp)
target_include_directories(kv_project PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kv_project PUBLIC kv_maths kv_ron kv_util PRIVATE ZLIB::ZLIB)

file(GLOB KV_PROJECT_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/project/*_test.cpp)
if(KV_PROJECT_TESTS)
  kv_test(project_tests LABELS unit SOURCES ${KV_PROJECT_TESTS} DEPS kv_project)
endif()

kv_bench(bench_trace SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/bench_trace.cpp DEPS kv_project)

# Project file and disk writer: the inflate cap at its real size, and the save/load figures
# beside bare zlib.
kv_test(project_file_slow_tests LABELS slow TIMEOUT 600
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/project/project_file_cap_slow.cpp DEPS kv_project)
kv_bench(bench_project SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/bench_project.cpp
  DEPS kv_project ZLIB::ZLIB)
