# Engine and window settings: the records with their text form, sanitising and change flags,
# the settings files with the one-time split, and the window's preference edits.
add_library(kv_settings STATIC
  ${CMAKE_CURRENT_LIST_DIR}/settings_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_toggles.cpp)
target_include_directories(kv_settings PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kv_settings PUBLIC kv_project kv_ron kv_util)

file(GLOB KV_SETTINGS_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/settings/*_test.cpp)
if(KV_SETTINGS_TESTS)
  kv_test(settings_tests LABELS unit SOURCES ${KV_SETTINGS_TESTS} DEPS kv_settings)
endif()
