#include "ui/window/effects.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dravik/document.hpp"
#include "dravik/runtime.hpp"
#include "log/log.hpp"
#include "ui/panels/alignment_session.hpp"
#include "ui/panels/strip_access.hpp"
#include "ui/window/import.hpp"
#include "util/start_marks.hpp"

namespace kv::ui::window {

namespace {

using settings::Settings;

// Resolves after the paint that follows: a timer set in an animation frame runs once that frame
// is drawn. The time is the page's wall clock in ms since the epoch.
constexpr const char* kFirstPaintScript =
    "await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));"
    "return performance.timeOrigin + performance.now();";

// The milliseconds from this process's start to `wall_ms` (ms since the epoch, a moment just
// past); none when the process's start cannot be read.
std::optional<long long> since_start_ms(double wall_ms) {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    // The start time is the 22nd field, in clock ticks since boot.
    for (int i = 3; i < 22 && rest >> field; ++i) {
    }
    unsigned long long start_ticks = 0;
    if (!(rest >> start_ticks)) return std::nullopt;
    timespec boot{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    const double up_ms =
        static_cast<double>(boot.tv_sec) * 1e3 + static_cast<double>(boot.tv_nsec) / 1e6;
    const double started_ms =
        static_cast<double>(start_ticks) * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double ago_ms = std::chrono::duration<double, std::milli>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() -
                          wall_ms;
    return std::llround(up_ms - started_ms - std::max(ago_ms, 0.0));
}

}  // namespace

void use_page_ready_effect(std::shared_ptr<WindowHost> host,
                           dravik::Signal<link::LinkStatus> link_status) {
    auto shown = dravik::use_signal_value(false);
    dravik::use_effect([host, shown] {
        if (!host) return;
        dravik::spawn([](std::shared_ptr<WindowHost> h,
                         dravik::Signal<bool> shown) -> dravik::Task<void> {
            const bool styled = co_await h->reveal_when_styled();
            log::log_target("karvelt::window")
                .info("the window is shown ({})", styled ? "its page is styled" : "at the limit");
            shown.set(true);
        }(std::move(host), shown));
    });
    // How long a start takes to show the engine's state, said once: the page stamps the paint
    // after the first batch with the link connected.
    auto stamped =
        dravik::use_hook<std::shared_ptr<bool>>([] { return std::make_shared<bool>(false); });
    dravik::use_effect([shown, link_status, stamped] {
        const bool connected = std::holds_alternative<link::status::Connected>(link_status.read());
        if (!shown.read() || !connected || *stamped) return;
        *stamped = true;
        mark_start("stamp asked");
        dravik::spawn([]() -> dravik::Task<void> {
            auto painted = co_await dravik::eval(kFirstPaintScript).join_as<double>();
            if (!painted) co_return;
            const auto ms = since_start_ms(*painted);
            if (ms)
                log::log_target("karvelt::window")
                    .info(
                        "the engine's state was first painted {} ms after the window started "
                        "(on the way: {})",
                        *ms, start_marks());
        }());
    });
}

std::string body_class_script(bool dark_mode, settings::UiSize size) {
    std::string size_class;
    if (size == settings::UiSize::Tiny) size_class = "ui-tiny";
    if (size == settings::UiSize::Small) size_class = "ui-small";
    return std::string("document.body.className = \"") + (dark_mode ? "dark" : "light") + " " +
           size_class + "\";";
}

void use_body_class_effect(const state::SettingsStore& settings,
                           dravik::Signal<std::uint32_t> page_generation,
                           std::shared_ptr<WindowHost> host) {
    dravik::use_effect([settings, page_generation, host] {
        (void)page_generation.read();
        const bool dark = settings.read(&Settings::dark_mode);
        if (host) host->set_page_background(dark ? kDarkGround : kLightGround);
        const settings::UiSize size = settings.read(&Settings::ui_size);
        // Not awaited: a script that fails changes nothing, and the next run sends it whole.
        dravik::eval(body_class_script(dark, size));
    });
}

void use_new_page_effect(dravik::Signal<std::uint32_t> page_generation,
                         dravik::Signal<state::PaneDrag> pane_drag, dravik::Signal<bool> resizing,
                         dravik::Signal<std::optional<std::size_t>> hovered_arrival) {
    dravik::use_effect([page_generation, pane_drag, resizing, hovered_arrival] {
        (void)page_generation.read();
        pane_drag.set_if_changed(state::PaneDrag{});
        resizing.set_if_changed(false);
        hovered_arrival.set_if_changed(std::nullopt);
    });
}

void use_tooltip_close_effect(const state::WindowState& s) {
    dravik::use_effect([s] {
        const bool covered = s.dialog.dialog.read().has_value() || s.prompt.read().has_value() ||
                             s.sidebar_menu_at.read().has_value() ||
                             s.plot_menu_at.read().has_value() ||
                             s.open_dropdown.read().has_value() || s.finding.read();
        if (covered) shared_ui::hide_tooltip(s.tooltip);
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
            // A mark moved by a key or a click names its own trace: no walk of the list.
            const auto now = mark.peek();
            if (now && *now < list.size() && list[*now].id == *want && list[*now].visible)
                candidate = now;
            for (std::size_t i = 0; !candidate && i < list.size(); ++i) {
                if (list[i].id == *want && list[i].visible) {
                    candidate = i;
                    break;
                }
            }
        }
        mark.set_if_changed(candidate);
    });
}

void use_plot_mark_effect(Traces traces, dravik::Signal<std::optional<std::size_t>> mark) {
    auto id = std::make_shared<std::optional<std::uint32_t>>();
    auto written = std::make_shared<std::optional<std::size_t>>();
    dravik::use_effect([traces, mark, id, written] {
        const auto& list = traces.read();
        const auto now = mark.read();
        // A mark other than the one written here last is the user's: it names the trace.
        if (now != *written)
            *id = now && *now < list.size() ? std::optional(list[*now].id) : std::nullopt;
        std::optional<std::size_t> at;
        for (std::size_t i = 0; *id && i < list.size(); ++i)
            if (list[i].id == **id && list[i].visible) at = i;
        if (!at) id->reset();  // dropped for good: showing the trace again does not mark it
        *written = at;
        mark.set_if_changed(at);
    });
}

void begin_trace_wait(const state::WindowState& s) {
    s.trace_count_at_wait.set(s.link.traces.peek().size());
    s.trace_wait.set(true);
}

void use_alignment_guard_effect(dravik::Signal<state::RightTab> right_tab,
                                dravik::Memo<bool> running, panels::StripContext strips,
                                dravik::Signal<std::optional<state::AlignSession>> alignment,
                                dravik::Signal<std::optional<state::DelayReport>> preview,
                                dravik::Signal<std::string> status_message) {
    auto was_running = std::make_shared<bool>(false);
    dravik::use_effect([=] {
        const bool off_tab = right_tab.read() != state::RightTab::Align;
        const bool now_running = running.read();
        const bool started = now_running && !*was_running;
        *was_running = now_running;
        if ((off_tab || started) && alignment.peek())
            panels::cancel_alignment(strips, alignment, preview, status_message);
    });
}

void use_pending_capture_effect(dravik::Signal<proto::Run> run, state::Cell<bool> mirror,
                                dravik::Signal<std::optional<state::PromptKind>> prompt) {
    dravik::use_effect([=] {
        const bool pending = run.read().pending;
        const bool was = mirror.get();
        mirror.set(pending);
        if (!was || pending) return;
        // Only the prompt that names the capture belongs to it.
        const auto& open = prompt.peek();
        if (open && std::holds_alternative<state::prompt::Capture>(*open)) prompt.set(std::nullopt);
    });
}

void use_engine_notice_effect(dravik::Signal<link::EngineNotice> notice,
                              dravik::Signal<bool> trace_wait, state::DialogState dialog) {
    dravik::use_effect([=] {
        const link::EngineNotice& n = notice.read();
        if (n.counter == 0) return;
        trace_wait.set_if_changed(false);
        state::show_notice(dialog, "Karvelt", n.text);
    });
}

void reset_project_view(const state::WindowState& s) {
    s.alignment.set_if_changed(std::nullopt);
    s.alignment_preview.set_if_changed(std::nullopt);
    s.status_message.set_if_changed(std::string());
    s.trace_mark.set_if_changed(std::nullopt);
    s.plot_mark.set_if_changed(std::nullopt);
    s.fit_result.set_if_changed(state::FitResult{});
    s.prompt.set_if_changed(std::nullopt);
    forget_source_choices(s);
}

void use_project_reset_effect(const state::WindowState& s) {
    // The link counts the projects the engine reported loaded (0: none yet).
    dravik::use_effect([s] {
        if (s.link.trace_generation.read() != 0) reset_project_view(s);
    });
}

void forget_source_choices(const state::WindowState& s) {
    s.eq_mark.set_if_changed(std::nullopt);
    s.trace_list_pick.set_if_changed(std::nullopt);
    s.trace_list_names.set_if_changed({});
}

void use_source_choice_effect(const state::WindowState& s) {
    auto last = std::make_shared<std::optional<std::string>>();
    dravik::use_effect([s, last] {
        // The source the EQ tab, the fit and the exports act on: the chosen one, or the first
        // listed once the chosen one is gone (or none was ever chosen).
        const std::string now = panels::selected_source_name(
            panels::strip_context(s.link, s.selected_source, s.eq_mark));
        // The first run only learns the source the window starts with.
        if (*last && **last != now) forget_source_choices(s);
        *last = now;
    });
}

void use_open_request_effect(const state::WindowState& s, panels::BlockingPool pool) {
    dravik::use_effect([s, pool] {
        if (!std::holds_alternative<link::status::Connected>(s.link.status.read())) return;
        if (!s.open_request.read()) return;
        std::string path = *s.open_request.take();
        dravik::spawn(import_project_file(s, pool, std::move(path)));
    });
}

}  // namespace kv::ui::window
