# Build helpers shared by every folder. One folder is one library; its CMakeLists.txt lists its
# sources, tests and benchmarks by name (no globs), so a file is built only where it is named.

# Every library and test includes from the same two roots: "util/…" means src/util, and the
# top-level folders (dravik, desktop-shell, shared-ui, tools) are named from the repository root.
set(KV_INCLUDE_ROOTS ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})

# Debian's Python with numpy: the independent numeric checks. The python3 first on PATH may be
# another installation without Debian's modules.
find_program(KV_DEBIAN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

# kv_library(<name> SOURCES <file>... DEPS <target>... PRIVATE_DEPS <target>...)
# A static library, or a header-only one when it has no sources. DEPS are part of its interface.
function(kv_library name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(L_SOURCES)
    add_library(${name} STATIC ${L_SOURCES})
    target_include_directories(${name} PUBLIC ${KV_INCLUDE_ROOTS})
    target_link_libraries(${name} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${KV_INCLUDE_ROOTS})
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
endfunction()

# The folder of the private PulseAudio daemon that tools/pulse-harness runs for the audio tests.
set(KV_PULSE_DIR ${PROJECT_BINARY_DIR}/pulse-harness)

# kv_test(<name> LABELS <label>... SOURCES <file>... DEPS <target>... [TIMEOUT s] [ENVIRONMENT ...]
#         [PULSE_DAEMON] [REAL_TIME] [LAUNCHER <command>...])
# A GoogleTest executable whose cases CTest runs one by one under the given labels.
# PULSE_DAEMON: the cases need the private PulseAudio daemon. They require the harness's fixture
# (started once before them, stopped after them), run one at a time, and find the daemon through
# KARVELT_PULSE_DIR (audio/testing/pulse_daemon.hpp); they take no other ENVIRONMENT, since the
# test discovery passes only one variable through.
# REAL_TIME: the cases measure sound in real time; each runs alone, since a loaded machine starves
# the daemon's streams and the measurement sees dropouts.
# LAUNCHER: runs the executable, for listing its cases too (e.g. tools/in-netns.sh for a network
# namespace of its own per case).
function(kv_test name)
  cmake_parse_arguments(T "PULSE_DAEMON;REAL_TIME" "TIMEOUT" "LABELS;SOURCES;DEPS;ENVIRONMENT;LAUNCHER" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # The discovery's script would split a list of labels into separate properties: the first goes
  # with the other properties, all of them are set again below.
  list(GET T_LABELS 0 first_label)
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${KV_INCLUDE_ROOTS})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(T_LAUNCHER)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${T_LAUNCHER})
  endif()
  if(T_PULSE_DAEMON)
    if(T_ENVIRONMENT)
      message(FATAL_ERROR "kv_test(${name}): PULSE_DAEMON takes no other ENVIRONMENT")
    endif()
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${first_label}" TIMEOUT ${T_TIMEOUT}
                 ENVIRONMENT "KARVELT_PULSE_DIR=${KV_PULSE_DIR}"
                 FIXTURES_REQUIRED pulse_daemon RESOURCE_LOCK pulse_daemon
                 RUN_SERIAL ${T_REAL_TIME})
  else()
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${first_label}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  # Several labels: set on the discovered cases by a script CTest reads after the discovery's.
  list(LENGTH T_LABELS label_count)
  if(label_count GREATER 1)
    set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_script}
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
  endif()
endfunction()

# kv_bench(<name> SOURCES <file>... DEPS <target>...)
# A Google Benchmark executable, built by the default build, not run by CTest.
function(kv_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_include_directories(${name} PRIVATE ${KV_INCLUDE_ROOTS})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# kv_position_independent(<target>)
# Builds every static library of the project that <target> links, directly or through others,
# as position-independent code, so that a shared module can take them.
function(kv_position_independent target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(deps ${target} LINK_LIBRARIES)
  endif()
  foreach(dep IN LISTS deps)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
    if(NOT TARGET ${dep})
      continue()
    endif()
    get_target_property(imported ${dep} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(dep_type ${dep} TYPE)
    get_target_property(done ${dep} POSITION_INDEPENDENT_CODE)
    if(dep_type STREQUAL "STATIC_LIBRARY" AND NOT done)
      set_target_properties(${dep} PROPERTIES POSITION_INDEPENDENT_CODE ON)
      # As fast as before: calls inside a library are not made interposable.
      target_compile_options(${dep} PRIVATE -fno-semantic-interposition)
      kv_position_independent(${dep})
    elseif(dep_type STREQUAL "INTERFACE_LIBRARY")
      kv_position_independent(${dep})
    endif()
  endforeach()
endfunction()

# Embeds text files (page scripts) in a library as functions returning std::string_view:
# kv_embed_texts(<out.cpp> HEADER <declaring header> NAMESPACE <ns> TEXTS <function>=<file> ...)
function(kv_embed_texts out)
  cmake_parse_arguments(E "" "HEADER;NAMESPACE" "TEXTS" ${ARGN})
  set(files ${E_TEXTS})
  list(TRANSFORM files REPLACE "^[A-Za-z_0-9]+=" "")
  list(JOIN E_TEXTS "|" texts)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DHEADER=${E_HEADER} -DNAMESPACE=${E_NAMESPACE}
            -DTEXTS=${texts} -P ${PROJECT_SOURCE_DIR}/cmake/embed_texts.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embed_texts.cmake
    VERBATIM)
endfunction()
