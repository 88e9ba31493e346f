#pragma once
// The window's name prompt: one modal card that asks for a name (a new or renamed position,
// source, trace or project, a captured trace, the console's address) or confirms a deletion. It
// only shows the open prompt and reports what the user does: `on_kind` replaces the open prompt
// (the capture rows, the console target), `on_submit` confirms with the typed text (an empty one
// for the deletions), `on_cancel` gives up. What a confirmed prompt does is the window's.
//
// The typed text is the prompt's own: it starts from `initial` each time the prompt appears and
// stays while the kind changes under it.
//
// Interface thread only.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "dravik/dravik.hpp"
#include "project/trace.hpp"
#include "ui/state/prompt.hpp"

namespace kv::ui::state::prompt {
// Found by the framework's prop comparison (argument-dependent lookup on the kinds).
inline bool prop_same(const PromptKind& a, const PromptKind& b) {
    return a == b;
}
}  // namespace kv::ui::state::prompt

namespace kv::ui::panels {

// The deletions ask for no text: "Delete" (and Enter) confirms with an empty one.
bool is_delete_prompt(const state::PromptKind& kind);

// The console targets a strip can be sent to: "ch 1" … "ch 40", "bus 1" … "bus 16",
// "main 1" … "main 4", "mtx 1" … "mtx 8".
const std::vector<std::string>& console_targets();

// What the window knows when it titles a prompt.
struct PromptContext {
    const std::vector<project::Trace>* traces = nullptr;
    const std::vector<std::string>* sources = nullptr;  // the project's source names
    std::string selected_source{};                      // for the console send's title
    std::string wing_ip{};                              // the console address last used
    std::string project{};                              // the open project's name
};

struct PromptTexts {
    std::string title;
    std::string initial;
    bool operator==(const PromptTexts&) const = default;
};
PromptTexts prompt_texts(const state::PromptKind& kind, const PromptContext& context);

struct NamePromptProps {
    std::string title{};
    std::string initial{};
    std::vector<std::string> sources{};
    std::vector<std::string> positions{};
    state::PromptKind kind{};
    dravik::Callback<state::PromptKind> on_kind{};
    dravik::Callback<std::string> on_submit{};
    dravik::Callback<> on_cancel{};
    // The capture rows' back-to-the-list button (the window's icon set).
    std::optional<dravik::Asset> undo_icon{};

    static constexpr auto fields() {
        return dravik::fields(
            &NamePromptProps::title, &NamePromptProps::initial, &NamePromptProps::sources,
            &NamePromptProps::positions, &NamePromptProps::kind, &NamePromptProps::on_kind,
            &NamePromptProps::on_submit, &NamePromptProps::on_cancel, &NamePromptProps::undo_icon);
    }
};

dravik::Node name_prompt(const NamePromptProps& props);

}  // namespace kv::ui::panels
