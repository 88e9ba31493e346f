# One line per fuzz target; see CMakeLists.txt.
kv_fuzz_target(ron_reader SOURCES ron_reader_fuzz.cpp LIBS ron)
kv_fuzz_target(proto_lines SOURCES proto_lines_fuzz.cpp LIBS proto)
