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
list(FILTER KV_SETTINGS_TESTS EXCLUDE REGEX "store_test\\.cpp$")
kv_test(settings_tests LABELS unit SOURCES ${KV_SETTINGS_TESTS} DEPS kv_settings)

# The window's settings store on the interface framework; the engine links kv_settings alone.
# dravik is added after the engine folder: its target is linked by name.
if(EXISTS ${PROJECT_SOURCE_DIR}/dravik/CMakeLists.txt)
  add_library(kv_settings_store INTERFACE)
  target_link_libraries(kv_settings_store INTERFACE kv_settings dravik)
  kv_test(settings_store_tests LABELS unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/settings/settings_store_test.cpp
    DEPS kv_settings_store)
endif()
