# One line per fuzz target; see CMakeLists.txt.
kv_fuzz_target(ron_reader SOURCES ron_reader_fuzz.cpp LIBS ron)
