# Writes the program's version text, the build's date and time in UTC ("2026.11.24-2127"), into
# the C++ file OUT. The build runs it only when something linked into the program was built anew;
# the file is always written then, so that it stands newer than what it was made for.
string(TIMESTAMP stamp "%Y.%m.%d-%H%M" UTC)
set(text "// Written by cmake/version_stamp.cmake at build time.\n")
string(APPEND text "extern \"C\" const char kv_version_text[] = \"${stamp}\";\n")
file(WRITE "${OUT}" "${text}")
