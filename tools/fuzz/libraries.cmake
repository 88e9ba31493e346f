# Sanitised libraries of the fuzz build: only the sources the targets need.
kv_fuzz_library(util
  SOURCES src/util/number_text.cpp src/util/utf8.cpp src/util/unicode.cpp
  DEPS ICU::uc ICU::i18n fmt::fmt)
kv_fuzz_library(ron
  SOURCES src/ron/reader.cpp src/ron/writer.cpp
  DEPS fuzz_lib_util ICU::uc)
# Decoding and encoding protocol lines; the project and settings records it reads are
# header-only descriptions.
kv_fuzz_library(proto
  SOURCES src/proto/lines.cpp
  DEPS fuzz_lib_ron)
