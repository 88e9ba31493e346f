#pragma once
// The window's one modal message dialog: which dialog is open (or none) and the answer channel
// of the flow that waits on it. Answers are one byte: 0 primary, 1 alternative, 2 cancel (also
// for a dialog that another replaced). Interface thread only.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "dravik/channels.hpp"
#include "dravik/reactive.hpp"
#include "dravik/task.hpp"
#include "update/manifest.hpp"

namespace kv::ui::state {

namespace dialog {
struct Notice {
    std::string title;
    std::string body_html;
    bool operator==(const Notice&) const = default;
};
struct UpdateProgress {
    std::string title;
    std::string body;
    bool operator==(const UpdateProgress&) const = default;
};
struct StartMeasurement {
    bool operator==(const StartMeasurement&) const = default;
};
struct UnsavedChanges {
    std::string project;
    bool operator==(const UnsavedChanges&) const = default;
};
struct Quit {
    bool running = false;
    bool operator==(const Quit&) const = default;
};
struct RestartEngine {
    bool operator==(const RestartEngine&) const = default;
};
struct StopEngine {
    bool operator==(const StopEngine&) const = default;
};
// The desktop's autostart settings turned the start-at-login entry off.
struct StartAtLoginOff {
    bool operator==(const StartAtLoginOff&) const = default;
};
struct RemoveCalibration {
    std::string name;
    bool operator==(const RemoveCalibration&) const = default;
};
// One sentence from the engine link: text, never markup.
struct EngineAnotherBuild {
    std::string sentence;
    bool operator==(const EngineAnotherBuild&) const = default;
};
// A newer release offered for install: its manifest as the update check received it.
struct UpdateAvailable {
    update::UpdateInfo info;
    bool operator==(const UpdateAvailable&) const = default;
};
}  // namespace dialog

using DialogKind =
    std::variant<dialog::Notice, dialog::UpdateProgress, dialog::StartMeasurement,
                 dialog::UnsavedChanges, dialog::Quit, dialog::RestartEngine, dialog::StopEngine,
                 dialog::StartAtLoginOff, dialog::RemoveCalibration, dialog::EngineAnotherBuild,
                 dialog::UpdateAvailable>;

using DialogAnswer = std::uint8_t;
inline constexpr DialogAnswer kAnswerPrimary = 0;
inline constexpr DialogAnswer kAnswerAlternative = 1;
inline constexpr DialogAnswer kAnswerCancel = 2;

// Handles only: every copy refers to the same two signals.
struct DialogState {
    dravik::Signal<std::optional<DialogKind>> dialog;
    dravik::Signal<std::optional<dravik::OneshotSender<DialogAnswer>>> reply;
};

// Property records compare dialog states by identity.
inline bool prop_same(const DialogState& a, const DialogState& b) {
    return a.dialog.same(b.dialog);
}

// Closes the waiter of the dialog before (it receives cancel) and opens `kind` in its place.
void open_dialog(const DialogState& state, DialogKind kind);
// A notice titled `title` whose body is `text` read as markdown; nobody waits for it.
void show_notice(const DialogState& state, std::string title, std::string_view text);
// Opens `kind` now and gives the receiver of its answer: none when another dialog replaced it.
dravik::OneshotReceiver<DialogAnswer> open_question(const DialogState& state, DialogKind kind);
// Opens `kind` and waits for its answer; cancel when another dialog replaced it.
dravik::Task<DialogAnswer> ask_dialog(DialogState state, DialogKind kind);
// Closes the dialog and hands `answer` to the flow that waits on it, if any.
void answer_dialog(const DialogState& state, DialogAnswer answer);
// Returns once no dialog is open, looking again every 500 ms.
dravik::Task<void> wait_until_no_dialog(DialogState state);

// The dialog's title and its body as markup. Every text that comes from outside (a project or
// calibration name, the engine's sentence, a progress text) is escaped.
std::string dialog_title(const DialogKind& kind);
std::string dialog_body_html(const DialogKind& kind);

// "&", "<", ">" and the double quote as entities; nothing else.
std::string escape_html(std::string_view text);
// Paragraphs, "- " and "* " lists and "#" to "###" headings; every text escaped, no inline marks.
std::string markdown_to_html(std::string_view text);

}  // namespace kv::ui::state
