# Writes the program's version text, the build's date and time in UTC ("2026.11.24-2127"), into
# the C++ file OUT. Run at every build; the file is rewritten only when the text changes, so the
# program relinks at most once a minute.
string(TIMESTAMP stamp "%Y.%m.%d-%H%M" UTC)
set(text "// Written by cmake/version_stamp.cmake at build time.\n")
string(APPEND text "extern \"C\" const char kv_version_text[] = \"${stamp}\";\n")
include("${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake")
write_if_changed("${OUT}" "${text}")
