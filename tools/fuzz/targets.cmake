# One line per fuzz target; see CMakeLists.txt.
kv_fuzz_target(ron_reader SOURCES ron_reader_fuzz.cpp LIBS ron)
kv_fuzz_target(proto_lines SOURCES proto_lines_fuzz.cpp LIBS proto)
kv_fuzz_target(web_admission SOURCES web_admission_fuzz.cpp LIBS web)
if(TARGET fuzz_web_admission)
  target_compile_options(fuzz_web_admission PRIVATE -fno-sanitize=function)  # see libraries.cmake
endif()
kv_fuzz_target(project_file SOURCES project_file_fuzz.cpp LIBS project)
kv_fuzz_target(miccal SOURCES miccal_fuzz.cpp LIBS miccal)
kv_fuzz_target(update_manifest SOURCES update_manifest_fuzz.cpp LIBS update)
