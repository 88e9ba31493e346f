#include "ui/state/dialog.hpp"

#include <chrono>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "dravik/runtime.hpp"

namespace kv::ui::state {

namespace {

using namespace std::chrono_literals;

constexpr auto kDialogLook = 500ms;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Leading and trailing white space: ASCII, and the UTF-8 forms of U+0085, U+00A0, U+1680,
// U+2000…U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
std::string_view trim(std::string_view s) {
    auto space_at_start = [](std::string_view t) -> std::size_t {
        if (t.empty()) return 0;
        if (is_space(t[0])) return 1;
        const auto u = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
        if (t.size() >= 2 && u(0) == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
        if (t.size() >= 3) {
            if (u(0) == 0xE1 && u(1) == 0x9A && u(2) == 0x80) return 3;
            if (u(0) == 0xE2 && u(1) == 0x80 &&
                (u(2) <= 0x8A || u(2) == 0xA8 || u(2) == 0xA9 || u(2) == 0xAF))
                return 3;
            if (u(0) == 0xE2 && u(1) == 0x81 && u(2) == 0x9F) return 3;
            if (u(0) == 0xE3 && u(1) == 0x80 && u(2) == 0x80) return 3;
        }
        return 0;
    };
    auto space_at_end = [&](std::string_view t) -> std::size_t {
        for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n)
            if (space_at_start(t.substr(t.size() - n)) == n) return n;
        return 0;
    };
    while (std::size_t n = space_at_start(s))
        s.remove_prefix(n);
    while (std::size_t n = space_at_end(s))
        s.remove_suffix(n);
    return s;
}

}  // namespace

void open_dialog(const DialogState& state, DialogKind kind) {
    // Dropping the sender answers its waiter with cancel.
    if (state.reply.peek()) state.reply.take();
    state.dialog.set(std::move(kind));
}

void show_notice(const DialogState& state, std::string title, std::string_view text) {
    open_dialog(state, dialog::Notice{std::move(title), markdown_to_html(text)});
}

dravik::OneshotReceiver<DialogAnswer> open_question(const DialogState& state, DialogKind kind) {
    auto [sender, receiver] = dravik::oneshot<DialogAnswer>();
    open_dialog(state, std::move(kind));
    state.reply.set(std::move(sender));
    return std::move(receiver);
}

dravik::Task<DialogAnswer> ask_dialog(DialogState state, DialogKind kind) {
    auto receiver = open_question(state, std::move(kind));
    const std::optional<DialogAnswer> answer = co_await receiver.recv();
    co_return answer.value_or(kAnswerCancel);
}

void answer_dialog(const DialogState& state, DialogAnswer answer) {
    state.dialog.set(std::nullopt);
    if (!state.reply.peek()) return;
    auto sender = state.reply.take();
    sender->send(answer);
}

dravik::Task<void> wait_until_no_dialog(DialogState state) {
    while (state.dialog.peek())
        co_await dravik::sleep(kDialogLook);
}

std::string dialog_title(const DialogKind& kind) {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, dialog::Notice>) return k.title;
            if constexpr (std::is_same_v<K, dialog::UpdateProgress>) return k.title;
            if constexpr (std::is_same_v<K, dialog::StartMeasurement>) return "Start Measurement";
            if constexpr (std::is_same_v<K, dialog::UnsavedChanges>) return "Unsaved Changes";
            if constexpr (std::is_same_v<K, dialog::Quit>) return "Quit Karvelt";
            if constexpr (std::is_same_v<K, dialog::RestartEngine>) return "Restart Engine";
            if constexpr (std::is_same_v<K, dialog::StopEngine>) return "Stop Engine";
            if constexpr (std::is_same_v<K, dialog::StartAtLoginOff>) return "Start at Login";
            if constexpr (std::is_same_v<K, dialog::RemoveCalibration>) return "Remove Calibration";
            if constexpr (std::is_same_v<K, dialog::EngineAnotherBuild>)
                return "The Engine Is Another Build";
            if constexpr (std::is_same_v<K, dialog::UpdateAvailable>)
                return "Update available: " + k.info.version_display;
        },
        kind);
}

std::string dialog_body_html(const DialogKind& kind) {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, dialog::Notice>) return k.body_html;
            if constexpr (std::is_same_v<K, dialog::UpdateProgress>)
                return "<p>" + escape_html(k.body) + "</p>";
            if constexpr (std::is_same_v<K, dialog::StartMeasurement>)
                return "<p>Find on start is on: the measurement will search for the delay and "
                       "replace the current one.</p>";
            if constexpr (std::is_same_v<K, dialog::UnsavedChanges>)
                return markdown_to_html("Save changes to " + k.project + "?");
            if constexpr (std::is_same_v<K, dialog::Quit>)
                return k.running ? "<p>A measurement is running. Left running, the engine keeps "
                                   "the generator playing after this window closes.</p>"
                                 : "<p>The engine keeps the project and can go on measuring after "
                                   "this window closes.</p>";
            if constexpr (std::is_same_v<K, dialog::RestartEngine>)
                return "<p>This build's engine starts in its place. A running measurement "
                       "stops.</p>";
            if constexpr (std::is_same_v<K, dialog::StopEngine>)
                return "<p>The measurement stops until the engine is started again (Engine › "
                       "Start Engine, or Run).</p>";
            if constexpr (std::is_same_v<K, dialog::StartAtLoginOff>)
                return "<p>The desktop's autostart settings turned this entry off, so the engine "
                       "does not start at login. Turn it off here as well?</p>";
            if constexpr (std::is_same_v<K, dialog::RemoveCalibration>)
                return markdown_to_html("Remove " + k.name +
                                        " from Karvelt's calibrations? An input using it goes to "
                                        "None. The file it was added from stays where it is.");
            if constexpr (std::is_same_v<K, dialog::EngineAnotherBuild>)
                return "<p>" + escape_html(k.sentence) +
                       " Restart it to run this build? A running measurement stops.</p>";
            if constexpr (std::is_same_v<K, dialog::UpdateAvailable>)
                return markdown_to_html(k.info.notes) +
                       "<p>The app will restart to apply the update.</p>";
        },
        kind);
}

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string markdown_to_html(std::string_view text) {
    std::string out;
    std::string paragraph;
    bool in_list = false;
    auto flush = [&] {
        if (paragraph.empty()) return;
        out += "<p>" + paragraph + "</p>";
        paragraph.clear();
    };
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim(line);
        if (line.size() >= 2 && (line.starts_with("- ") || line.starts_with("* "))) {
            flush();
            if (!in_list) out += "<ul>";
            out += "<li>" + escape_html(line.substr(2)) + "</li>";
            in_list = true;
            continue;
        }
        if (in_list) {
            out += "</ul>";
            in_list = false;
        }
        if (line.empty()) {
            flush();
            continue;
        }
        int level = 0;
        if (line.size() > 3 && line.starts_with("### ")) {
            level = 3;
        } else if (line.starts_with("## ")) {
            level = 2;
        } else if (line.starts_with("# ")) {
            level = 1;
        }
        if (level > 0) {
            flush();
            const std::string tag = fmt::format("h{}", level);
            out += "<" + tag + ">" + escape_html(line.substr(static_cast<std::size_t>(level) + 1)) +
                   "</" + tag + ">";
            continue;
        }
        if (!paragraph.empty()) paragraph += "<br>";
        paragraph += escape_html(line);
    }
    if (in_list) out += "</ul>";
    flush();
    return out;
}

}  // namespace kv::ui::state
