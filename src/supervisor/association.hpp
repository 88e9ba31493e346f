#pragma once
// The project file type for the current user: a shared-mime-info package that names
// `application/x-karvelt-project` for "*.kvproject", a desktop entry that opens such a file with
// this program, and the icon; then the desktop's databases are brought up to date and the entry
// is made the type's default. Written again at every start of the window, naming the program
// that runs now.
//
// Threads: the body of a detached thread of its own; it touches no shared state, starts the
// desktop's tools one after the other and waits for each.
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace kv::supervisor {

inline constexpr std::string_view kProjectMimeType = "application/x-karvelt-project";
inline constexpr std::string_view kAppEntryName = "karvelt.desktop";

// The thread body: this program, in $XDG_DATA_HOME (else ~/.local/share). Without the program's
// own path nothing is written and nothing logged; every failed file or tool logs one WARN
// "file association write failed for {}: {}".
void register_file_association();
void register_file_association_at(const std::filesystem::path& data_home,
                                  const Result<std::filesystem::path>& exe);

// The files' texts.
std::string mime_package_text();
Result<std::string> app_entry_text(const std::filesystem::path& exe);

}  // namespace kv::supervisor
