#pragma once
// The kinds of the window's name prompt, in their code order; a kind with a payload carries it.
// The root keeps the open one (or none) in a signal, and the right-clicked row's rename kind in
// another. Plain values.
#include <cstdint>
#include <string>
#include <variant>

namespace kv::ui::state {

namespace prompt {
struct NewPosition {
    bool operator==(const NewPosition&) const = default;
};
struct RenamePosition {
    std::string name;
    bool operator==(const RenamePosition&) const = default;
};
struct DeletePosition {
    std::string name;
    bool operator==(const DeletePosition&) const = default;
};
struct NewSource {
    bool operator==(const NewSource&) const = default;
};
struct RenameSource {
    std::string name;
    bool operator==(const RenameSource&) const = default;
};
struct DeleteSource {
    std::string name;
    bool operator==(const DeleteSource&) const = default;
};
// A snapped measurement waiting for its name; the flags say the names were typed as new ones.
struct Capture {
    std::string source;
    std::string position;
    bool source_is_new = false;
    bool position_is_new = false;
    bool operator==(const Capture&) const = default;
};
struct RenameTrace {
    std::uint32_t id = 0;
    bool operator==(const RenameTrace&) const = default;
};
struct DeleteTrace {
    std::uint32_t id = 0;
    bool operator==(const DeleteTrace&) const = default;
};
// The console target text.
struct WingSend {
    std::string target;
    bool operator==(const WingSend&) const = default;
};
struct SaveAs {
    bool operator==(const SaveAs&) const = default;
};
struct RenameProject {
    std::string name;
    bool operator==(const RenameProject&) const = default;
};
struct DeleteProject {
    std::string name;
    bool operator==(const DeleteProject&) const = default;
};
}  // namespace prompt

// The code of a kind is its index.
using PromptKind =
    std::variant<prompt::NewPosition, prompt::RenamePosition, prompt::DeletePosition,
                 prompt::NewSource, prompt::RenameSource, prompt::DeleteSource, prompt::Capture,
                 prompt::RenameTrace, prompt::DeleteTrace, prompt::WingSend, prompt::SaveAs,
                 prompt::RenameProject, prompt::DeleteProject>;

}  // namespace kv::ui::state
