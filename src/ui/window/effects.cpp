#include "ui/window/effects.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "dravik/document.hpp"
#include "dravik/runtime.hpp"

namespace kv::ui::window {

namespace {

using settings::Settings;

}  // namespace

void use_page_ready_effect(std::shared_ptr<WindowHost> host) {
    dravik::use_effect([host] {
        if (host) dravik::spawn(host->reveal_when_styled());
    });
}

std::string body_class_script(bool dark_mode, settings::UiSize size) {
    std::string size_class;
    if (size == settings::UiSize::Tiny) size_class = "ui-tiny";
    if (size == settings::UiSize::Small) size_class = "ui-small";
    return std::string("document.body.className = \"") + (dark_mode ? "dark" : "light") + " " +
           size_class + "\";";
}

void use_body_class_effect(const state::SettingsStore& settings) {
    dravik::use_effect([settings] {
        const bool dark = settings.read(&Settings::dark_mode);
        const settings::UiSize size = settings.read(&Settings::ui_size);
        // Not awaited: a script that fails changes nothing, and the next run sends it whole.
        dravik::eval(body_class_script(dark, size));
    });
}

void use_run_start_effect(dravik::Memo<bool> running, dravik::Signal<std::string> status,
                          dravik::Signal<bool> predicted,
                          dravik::Signal<std::optional<state::DelayReport>> preview) {
    dravik::use_effect([running, status, predicted, preview] {
        const bool now = running.read();
        status.set_if_changed(std::string());
        if (now) {
            predicted.set_if_changed(false);
            preview.set_if_changed(std::nullopt);
        }
    });
}

std::string window_title(const std::string& project_title, bool unsaved) {
    return "Karvelt - " + project_title + (unsaved ? "*" : "");
}

void use_window_title_effect(dravik::Memo<bool> unsaved, dravik::Memo<std::string> title) {
    dravik::use_effect([unsaved, title] {
        const bool dirty = unsaved.read();
        const std::string text = window_title(title.read(), dirty);
        // A window that cannot take the title keeps the old one; the next change tries again.
        if (auto* dom = dravik::VirtualDom::current(); dom && dom->document())
            dom->document()->set_title(text);
    });
}

void use_folded_save_effect(dravik::Signal<std::vector<std::string>> folded,
                            state::SettingsStore settings) {
    dravik::use_effect([folded, settings] {
        std::vector<std::string> copy = folded.read();
        if (copy == settings.peek().folded) return;
        settings.field(&Settings::folded).set(std::move(copy));
        Settings::save(settings.peek());
    });
}

void use_marked_trace_id_effect(dravik::Signal<std::optional<std::size_t>> mark, Traces traces,
                                dravik::Signal<std::optional<std::uint32_t>> id) {
    dravik::use_effect([mark, traces, id] {
        std::optional<std::uint32_t> candidate;
        if (const auto index = mark.read()) {
            // Peeked: a changed list must not turn a stale index into another trace's id; the
            // mark effect finds the marked id in the new list and writes the index back here.
            const auto& list = traces.peek();
            if (*index < list.size()) candidate = list[*index].id;
        }
        id.set_if_changed(candidate);
    });
}

void use_trace_mark_effect(Traces traces, dravik::Signal<bool> wait,
                           state::Cell<std::size_t> at_wait,
                           dravik::Signal<std::optional<std::uint32_t>> id,
                           dravik::Signal<std::optional<std::size_t>> mark) {
    dravik::use_effect([traces, wait, at_wait, id, mark] {
        const auto& list = traces.read();
        std::optional<std::size_t> candidate;
        if (wait.read() && list.size() > at_wait.get()) {
            wait.set(false);
            candidate = list.size() - 1;
        } else if (const auto want = id.read()) {
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (list[i].id == *want && list[i].visible) {
                    candidate = i;
                    break;
                }
            }
        }
        mark.set_if_changed(candidate);
    });
}

void begin_trace_wait(const state::WindowState& s) {
    s.trace_count_at_wait.set(s.link.traces.peek().size());
    s.trace_wait.set(true);
}

}  // namespace kv::ui::window
