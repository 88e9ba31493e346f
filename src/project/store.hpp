#pragma once
// The project store at engine start: puts the projects folder in order, brings in what an older
// layout left behind, resumes the autosave or moves an unreadable one aside, and says what the
// engine opens first. Problems are logged; the start always goes on.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "project/records.hpp"
#include "util/clock.hpp"

namespace kv::project {

inline constexpr std::string_view kAutosaveFile = "autosave.kvproject";
inline constexpr std::string_view kLegacySessionFile = "session.ron";
// The calibration library's folder under the configuration folder; the store's start-up clears
// it of stale temporaries with the other folders the engine writes.
inline constexpr std::string_view kCalibrationFolder = "miccal";

namespace store_start {
struct ResumeAutosave {
    Session session;
};
struct OpenLastProject {
    std::string name;
};
struct ImportLegacy {
    Session session;
};
struct Fresh {};
}  // namespace store_start

using StoreStart = std::variant<store_start::ResumeAutosave, store_start::OpenLastProject,
                                store_start::ImportLegacy, store_start::Fresh>;

// What the window's settings remember, read on the first start only. The engine passes
// `Settings::load`'s `last_project` and `recent_projects`.
struct RememberedProjects {
    std::optional<std::string> last_project;
    std::vector<std::string> recent_projects;
};
using RememberedProjectsLoader = std::function<RememberedProjects()>;

struct SetAside {
    // Where its bytes are now: its name in the project list ("Recovered/Autosave ..."), or the
    // file name of a copy beside it when it could not be moved; empty when neither was made.
    std::string kept_as;
    // Neither moved nor copied: it is still the only copy of its bytes, and the owner must not
    // write the autosave over it in this run.
    bool hold_autosave = false;
};

// An autosave the reader refused at start (damaged, or past what a client could be sent), and
// what became of it, so that the user can be told where the work went.
struct RefusedAutosave {
    std::string why;
    SetAside aside;
};

struct StoreOpened {
    StoreStart start = store_start::Fresh{};
    // An unreadable autosave could be neither moved aside nor copied: it is still the only copy
    // of its bytes, so the owner must not write the autosave over it in this run.
    bool hold_autosave = false;
    std::optional<RefusedAutosave> refused_autosave;
};

// Moves the autosave in `config` into the recovered folder as "Autosave <local date and time>",
// logging why it was not taken: it could not be read, or could not be taken over.
SetAside set_aside_autosave(const std::filesystem::path& config, std::string_view why,
                            const Clock& clock = system_clock());

// Runs once, on the owner's thread, before its loop; `config` is the configuration folder. The
// clock gives the local date and time that name a moved-aside autosave.
StoreOpened open_project_store(const std::filesystem::path& config,
                               const RememberedProjectsLoader& remembered,
                               const Clock& clock = system_clock());

}  // namespace kv::project
