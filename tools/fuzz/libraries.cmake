# Sanitised libraries of the fuzz build: only the sources the targets need.
kv_fuzz_library(util
  SOURCES src/util/number_text.cpp src/util/utf8.cpp src/util/unicode.cpp src/util/files.cpp
          src/util/process.cpp src/util/workers.cpp
  DEPS ICU::uc ICU::i18n fmt::fmt Threads::Threads)
kv_fuzz_library(ron
  SOURCES src/ron/reader.cpp src/ron/writer.cpp
  DEPS fuzz_lib_util ICU::uc)
# Decoding and encoding protocol lines; the project and settings records it reads are
# header-only descriptions.
kv_fuzz_library(proto
  SOURCES src/proto/lines.cpp
  DEPS fuzz_lib_ron)
# Command admission of the web remote, with the settings comparison it makes.
kv_fuzz_library(web
  SOURCES src/web/admission.cpp src/web/state.cpp src/web/token_bucket.cpp
          src/settings/engine.cpp src/util/clock.cpp
  DEPS fuzz_lib_proto)
# clang 14 cannot emit coroutines under the function sanitizer together with the fuzzer's
# instrumentation ("Cannot represent a difference across sections").
target_compile_options(fuzz_lib_web PRIVATE -fno-sanitize=function)
# Logging, the measurement maths and the project model, for the project-file and calibration
# targets.
kv_fuzz_library(log
  SOURCES src/log/log.cpp
  DEPS fuzz_lib_util spdlog::spdlog)
kv_fuzz_library(tf
  SOURCES src/tf/delay.cpp src/tf/fft.cpp src/tf/grid.cpp src/tf/ir.cpp src/tf/layers.cpp
          src/tf/merge.cpp
  DEPS fuzz_lib_util PkgConfig::FFTW3F Threads::Threads)
kv_fuzz_library(project
  SOURCES src/project/file.cpp src/project/names.cpp src/project/records.cpp
          src/project/strip_records.cpp src/project/trace.cpp
  DEPS fuzz_lib_ron fuzz_lib_tf fuzz_lib_log ZLIB::ZLIB)
kv_fuzz_library(miccal
  SOURCES src/strip/miccal.cpp
  DEPS fuzz_lib_project)
# The update manifest's reader and signed text.
kv_fuzz_library(update
  SOURCES src/update/manifest.cpp
  DEPS fuzz_lib_util fmt::fmt)
