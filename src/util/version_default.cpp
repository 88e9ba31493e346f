// The version text of everything linked without the program's build-time stamp (tests,
// benchmarks): the time the build folder was first configured. The stamp, when linked, wins.
extern "C" __attribute__((weak)) const char kv_version_text[] = KARVELT_VERSION_TEXT;
