#pragma once
// Project names: the one rule every name follows, the sanitiser for outside text, comparison
// without letter case, the files behind names, listing, free names and copying a file in.
//
// Names compare without letter case, also on a case-sensitive file system: every lookup of a
// project file goes through the folder listing and matches by `project_name_key`, so
// "Venue.kvproject" answers a request for "venue", and no second file of the same name in another
// letter case is ever made. Errors are returned as text; nothing is thrown.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace kv::project {

inline constexpr std::string_view kProjectExtension = "kvproject";
inline constexpr std::string_view kProjectsFolder = "projects";
inline constexpr std::string_view kRecoveredFolder = "Recovered";
inline constexpr std::string_view kImportedName = "Imported";
inline constexpr std::size_t kProjectNameMaxChars = 64;
inline constexpr std::string_view kProjectNameRule =
    "A project name is up to 64 characters, without / \\ : * ? \" < > | or a dot at either end";

// The most characters (Unicode scalar values) that a project keeps of a name or any other text
// it holds, and that a message quotes of one.
inline constexpr std::size_t kNameChars = 120;

// A name as log lines and notices quote it: in double quotes, its first 120 characters and "…"
// after a cut, so that a message stays short whatever a file or a client named. Log lines still
// escape it.
std::string quoted_name(std::string_view name);

// ---- the name rule --------------------------------------------------------------------------

// The trimmed name, or the rule message, or "\"{}\" is a name Windows keeps for itself".
Result<std::string> validate_project_name(std::string_view text);
// A name that follows the rule, made from any text (bytes that are not UTF-8 count as U+FFFD).
std::string sanitize_project_name(std::string_view text);
// The trimmed text in full Unicode lower case.
std::string project_name_key(std::string_view text);
bool same_project_name(std::string_view a, std::string_view b);
// With the flag set: whether the trimmed `name` and `other` (untrimmed) differ without regard to
// case. Callers set the flag when a project of `name` exists and pass the open project's name.
bool names_differ(std::string_view name, std::string_view other, bool flag);

// ---- folders and files ----------------------------------------------------------------------

// <config>/projects
std::filesystem::path projects_folder(const std::filesystem::path& config);

// One entry of a folder that counts as a project.
struct ProjectEntry {
    std::string name;            // the listed name: the file name without ".kvproject"
    std::filesystem::path path;  // the entry itself, with its own spelling
};

// The entries of `folder` named "<something>.kvproject", sorted as `list_project_names` sorts.
std::vector<ProjectEntry> list_project_entries(const std::filesystem::path& folder);
// Their names. A folder that cannot be read gives an empty list.
std::vector<std::string> list_project_names(const std::filesystem::path& folder);
// Every project of the configuration folder: the projects folder's, then "Recovered/<name>".
std::vector<std::string> list_projects();
std::vector<std::string> list_projects_in(const std::filesystem::path& config);

// The first entry of `folder` whose name has the same key as `name` (an exact spelling first).
std::optional<ProjectEntry> find_project_entry(const std::filesystem::path& folder,
                                               std::string_view name);

// Where a project name leads.
struct ProjectLocation {
    // The name as the project is known: the stored spelling when the file exists, else the
    // checked name; with "Recovered/" in front for a recovered project.
    std::string name;
    std::filesystem::path path;  // the existing file, or where a new one goes
    bool exists = false;
    bool recovered = false;
};

// Resolves a name ("Show", " show ", "Recovered/Autosave ...") through the listing. Errors:
// "no config folder", "\"{}\" is not a project name", or the rule's messages.
Result<ProjectLocation> locate_project(std::string_view name);
Result<ProjectLocation> locate_project_in(const std::filesystem::path& config,
                                          std::string_view name);
// The file of a project: `locate_project`'s path.
Result<std::filesystem::path> project_path(std::string_view name);
Result<std::filesystem::path> project_path_in(const std::filesystem::path& config,
                                              std::string_view name);

// ---- free names and copying in --------------------------------------------------------------

// Whether a project file of `name` may be written in `folder`: nothing of that name (in any
// letter case) is there, or content is given and such a file holds exactly those bytes.
bool name_is_free(const std::filesystem::path& folder, std::string_view name,
                  std::optional<std::string_view> content = std::nullopt);
// `name` when free, else the first free of "name 2", "name 3", ... (cut to stay within 64).
std::string free_project_name(const std::filesystem::path& folder, std::string_view name,
                              std::optional<std::string_view> content = std::nullopt);
// The i-th numbered variant of a name (i >= 2).
std::string numbered_project_name(std::string_view name, std::uint64_t i);

// Stores `bytes` in `folder` under the sanitised hint or its first free numbered variant and
// returns the name used. A file of that name holding the same bytes is reused, not rewritten;
// an existing file is never replaced (the new file is created exclusively, so two copies at once
// get two names). Errors are the system's text.
Result<std::string> copy_into_projects(const std::filesystem::path& folder, std::string_view hint,
                                       std::string_view bytes);

// ---- changing files by name (for the owner's Rename and Delete) -----------------------------

struct RenameError {
    enum class Kind {
        refused,  // a name refused by the rule or by `project_path`: `text` is its message
        taken,    // another project already has the target name: `text` is the checked name
        failed,   // the file system refused: `text` is its error text
    };
    Kind kind;
    std::string text;
};

// Renames project `from` to `to` inside the projects folder (from "Recovered/..." too) and
// returns the new name. A change of letter case alone renames the same file; any other file of
// the target name is never replaced.
Result<std::string, RenameError> rename_project(std::string_view from, std::string_view to);
Result<std::string, RenameError> rename_project_in(const std::filesystem::path& config,
                                                   std::string_view from, std::string_view to);

// Deletes the file of project `name` (found without regard to case). Errors: the messages of
// `locate_project`, or the system's text ("No such file or directory" when there is none).
Status<> delete_project(std::string_view name);
Status<> delete_project_in(const std::filesystem::path& config, std::string_view name);

namespace detail {
// Moves `from` to `to` only when nothing exists at `to`; "File exists" otherwise.
Status<> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
}  // namespace detail

}  // namespace kv::project
