// The left pane and the strip card end to end: the real engine (`karvelt --engine`) on the fake
// sound world, measuring its loop, and the window's root in this process's shell on a private
// display, in a network namespace of its own. A project of three sources measured at four
// positions is listed in the Sources and Positions tabs; unticking a trace reaches the engine and
// is in its saved project after the engine starts again; a source is renamed through its menu; a
// card's delay field takes typed keys; the strip listing saved through the system's dialog is
// the text the listing's golden test expects. Screenshots of both pane layouts and the strip card
// in both themes go beside the test log. A test here: only the shell may include the window and
// the shell together.
#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop-shell/gtk_window.hpp"
#include "desktop-shell/save_dialog.hpp"
#include "desktop-shell/testing/live_window.hpp"
#include "desktop-shell/testing/shell_fixture.hpp"
#include "desktop-shell/testing/web_view.hpp"
#include "desktop-shell/window_host.hpp"
#include "dravik/dravik.hpp"
#include "settings/engine.hpp"
#include "ui/link/commands.hpp"
#include "ui/panels/strip_text.hpp"
#include "ui/window/app.hpp"
#include "ui/window/head.hpp"
#include "ui/window/root_state.hpp"
#include "util/testing/scratch.hpp"

extern char** environ;

namespace kv::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::vector<std::string> kSources = {"Main L", "Main R", "Sub"};
const std::vector<std::string> kPositions = {"FOH", "Row 10", "Balcony", "Side"};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class StripsWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("NO_AT_BRIDGE", "1", 1);
        // The fake world's stereo loop: the generator's pink noise comes back on its input.
        auto s = settings::EngineSettings::defaults();
        s.host = "PulseAudio";
        s.device = "pulse:fake_in";
        s.out_device = "pulse:fake_out";
        s.out_channels = {0};
        s.mic_channel = 0;
        s.ref_channel = 1;
        s.signal = tf::Signal::Pink;
        s.average_secs = 0.5f;
        fs::create_directories(config());
        settings::EngineSettings::save(config() / "engine.ron", s);

        ASSERT_TRUE(test::start_gtk()) << "no display";
        Config shell_config = test::window_config();
        auto dom = std::make_unique<dravik::VirtualDom>(ui::window::app);
        ui::window::AppOptions options;
        options.link.spawn_supervisor = [] {};  // the test starts the engine itself
        options.link.start_wait = 0ms;
        options.host = window_host();
        options.on_render = [this](const ui::window::Root& root) {
            if (!state) state = root.state;
        };
        dom->provide_root_context(std::move(options));
        fixture = std::make_unique<test::ShellFixture>(std::move(dom), std::move(shell_config));
        ASSERT_TRUE(fixture->wait([&] { return state && fixture->page_has(".kv-container"); }));
        w = fixture->window();
        ASSERT_TRUE(fixture->wait([&] { return w->native.window->visible(); }));
        start_engine();
    }
    void TearDown() override {
        fixture.reset();
        stop_engine();
        ui::link::detail::reset_process_link_for_tests();
    }

    fs::path config() const { return home.path() / "velmora" / "karvelt" / "config"; }

    // A copy of the program stamped like this executable: the window here is built into the
    // test, and an engine of another build would be asked about first.
    void start_engine() {
        engine_pid = test::start_stamped_engine(KV_KARVELT, home.path());
        ASSERT_NE(engine_pid, 0) << "the engine did not start";
        ASSERT_TRUE(fixture->wait([&] { return connected(); }, 30s))
            << "the window never connected";
    }
    // SIGTERM, as a session's end sends it: the engine saves what it must and goes.
    void stop_engine() {
        test::end_engine(engine_pid, 10s);
        engine_pid = 0;
    }
    bool connected() {
        return state && ui::link::link_connected.load() &&
               std::holds_alternative<ui::link::status::Connected>(state->link.status.peek());
    }

    // Runs `f` on the interface thread, as a handler would.
    void on_ui(const std::function<void()>& f) { w->dom->in_scope(w->dom->root_scope(), f); }
    void send(proto::Command command) {
        on_ui([&] { ui::link::queue_command(std::move(command)); });
    }
    void edit(proto::Edit e) { send(proto::cmd::Edit{std::move(e)}); }

    Json page(const std::string& body) {
        auto r = fixture->eval(body);
        EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error());
        return r ? *r : Json();
    }
    // Clicks the first element that `selector` finds with exactly this text (any text when
    // empty), as the page's own click would come.
    bool click(const std::string& selector, const std::string& text = {}) {
        auto r = page("for (const e of document.querySelectorAll(" + Json(selector).dump() +
                      ")) { if (" + Json(text).dump() + " === '' || e.textContent === " +
                      Json(text).dump() + ") { e.click(); return true; } } return false;");
        fixture->settle(150ms);
        return r == true;
    }
    // The left pane's rows: class, then the texts of its spans.
    std::vector<std::string> rows() {
        return test::strings(
            page("return Array.from(document.querySelectorAll('[data-pane=left] .kv-list > div'))"
                 ".map(d => [d.className].concat(Array.from(d.querySelectorAll(':scope > span'))"
                 ".map(s => s.textContent)).join('|'));"));
    }
    std::array<double, 4> rect_of(const std::string& selector) {
        auto r = page("const e = document.querySelector(" + Json(selector).dump() +
                      "); if (!e) return [0, 0, 0, 0]; const r = e.getBoundingClientRect(); "
                      "return [r.left, r.top, r.width, r.height];");
        if (!r.is_array() || r.size() != 4) return {0, 0, 0, 0};
        return {r[0].get<double>(), r[1].get<double>(), r[2].get<double>(), r[3].get<double>()};
    }
    bool xdotool(const std::string& window, const std::string& args) {
        const std::string command = "timeout 20 xdotool search --sync --onlyvisible --name '" +
                                    window + "' " + args + " >/dev/null";
        const bool ok = std::system(command.c_str()) == 0;
        fixture->settle(100ms);
        return ok;
    }

    // The window in both themes, as PNGs beside the test log.
    void screenshots(const std::string& name) {
        for (bool dark : {true, false}) {
            on_ui([&] { state->settings.field(&settings::Settings::dark_mode).set(dark); });
            fixture->settle(500ms);
            const std::string path = std::string(KV_STRIPS_SHOTS) + "/strips_" + name + "_" +
                                     (dark ? "dark" : "light") + ".png";
            const auto shot = test::save_snapshot(*fixture, test::webkit_view(*w), path);
            EXPECT_TRUE(shot) << name << ": " << (shot ? "" : shot.error());
        }
    }

    const project::Trace* trace_named(const std::string& source, const std::string& position) {
        for (const auto& t : state->link.traces.peek())
            if (t.source == source && t.position == position) return &t;
        return nullptr;
    }

    kv::test::ScratchDir home;
    kv::test::ScopedEnv xdg{"XDG_CONFIG_HOME", home.path().string()};
    kv::test::ScopedEnv audio{"KARVELT_AUDIO", std::string("fake")};
    std::unique_ptr<test::ShellFixture> fixture;
    WebviewInstance* w = nullptr;
    std::optional<ui::state::WindowState> state;
    pid_t engine_pid = 0;
};

TEST_F(StripsWindow, AMeasuredProjectInThePaneAndTheCard) {
    // Three sources measured at four positions, through the engine.
    for (const std::string& source : kSources)
        edit(proto::edit::AddSource{source});
    send(proto::cmd::Start{});
    ASSERT_TRUE(fixture->wait([&] { return state->link.run.peek().running; }, 20s));
    // Long enough for a full average of the loop.
    fixture->settle(1500ms);
    std::size_t stored = 0;
    for (const std::string& position : kPositions) {
        edit(proto::edit::Position{position});
        for (const std::string& source : kSources) {
            send(proto::cmd::Snap{});
            send(proto::cmd::Store{source, ""});
            ++stored;
            ASSERT_TRUE(
                fixture->wait([&] { return state->link.traces.peek().size() == stored; }, 20s))
                << source << " at " << position;
        }
    }
    send(proto::cmd::Stop{});
    ASSERT_TRUE(fixture->wait([&] { return !state->link.run.peek().running; }, 20s));

    // The Sources tab: every source with its four traces.
    ASSERT_TRUE(click("[data-pane=left] .tab-btn", "Sources"));
    EXPECT_EQ(rows(), (std::vector<std::string>{"trace c0|Main L|4", "trace c1|Main R|4",
                                                "trace c2|Sub|4"}));
    // The Positions tab: each position's folder with its three traces, the current one last.
    ASSERT_TRUE(click("[data-pane=left] .tab-btn", "Positions"));
    const auto positions = rows();
    ASSERT_EQ(positions.size(), 16u);
    for (std::size_t p = 0; p < kPositions.size(); ++p) {
        EXPECT_EQ(positions[p * 4],
                  std::string(p == 3 ? "folder selected|" : "folder|") + kPositions[p] + "|3");
        for (std::size_t k = 0; k < kSources.size(); ++k)
            EXPECT_EQ(positions[p * 4 + 1 + k], "trace c" + std::to_string(k) + "|" + kSources[k]);
    }
    screenshots("positions");

    // Untick Main R at FOH: the edit goes to the engine and its echo unticks the row.
    const std::uint32_t id = trace_named("Main R", "FOH")->id;
    ASSERT_TRUE(trace_named("Main R", "FOH")->used);
    ASSERT_TRUE(page("const row = document.querySelectorAll('[data-pane=left] .kv-list > div')[2];"
                     "row.querySelectorAll(':scope > button')[1].click(); return true;") == true);
    ASSERT_TRUE(fixture->wait([&] { return !trace_named("Main R", "FOH")->used; }, 10s));
    EXPECT_TRUE(
        fixture->page_has("[data-pane=left] .kv-list > div:nth-child(3) > button:not(.toggled)"));
    // Saved under a name, the engine goes and comes back; the project it opens holds the tick.
    send(proto::cmd::SaveAs{"Venue"});
    ASSERT_TRUE(fixture->wait([&] { return state->link.file.peek().name == "Venue"; }, 20s));
    stop_engine();
    ASSERT_TRUE(fixture->wait([&] { return !connected(); }, 20s));
    start_engine();
    if (state->link.file.peek().name != "Venue") send(proto::cmd::Open{"Venue"});
    ASSERT_TRUE(fixture->wait(
        [&] {
            return state->link.file.peek().name == "Venue" &&
                   state->link.traces.peek().size() == 12;
        },
        30s));
    for (const auto& t : state->link.traces.peek())
        EXPECT_EQ(t.used, t.id != id) << t.source << " at " << t.position;

    // A source's menu: Rename opens its rename prompt.
    ASSERT_TRUE(click("[data-pane=left] .tab-btn", "Sources"));
    ASSERT_TRUE(page("const row = document.querySelectorAll('[data-pane=left] .kv-list > div')[2];"
                     "const r = row.getBoundingClientRect();"
                     "row.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, "
                     "cancelable: true, clientX: r.left + 20, clientY: r.top + 5})); "
                     "return true;") == true);
    fixture->settle();
    EXPECT_EQ(page("return Array.from(document.querySelectorAll('.context-menu-item'))"
                   ".map(e => e.textContent);"),
              Json::array({"Rename", "Delete"}));
    screenshots("menu");
    ASSERT_TRUE(click(".context-menu-item", "Rename"));
    EXPECT_EQ(state->prompt.peek(), ui::state::PromptKind(ui::state::prompt::RenameSource{"Sub"}));
    // The prompt's field comes with the name selected: typed over and confirmed with Enter.
    ASSERT_TRUE(fixture->wait([&] { return fixture->page_has(".alert-card input"); }, 5s));
    ASSERT_TRUE(xdotool("^Karvelt", "windowfocus --sync %1"));
    ASSERT_EQ(std::system("xdotool key --delay 30 ctrl+a && xdotool type --delay 40 'Sub Bass' && "
                          "xdotool key Return"),
              0);
    ASSERT_TRUE(fixture->wait(
        [&] {
            return state->link.sources.peek() ==
                   std::vector<std::string>{"Main L", "Main R", "Sub Bass"};
        },
        10s))
        << "the rename never reached the engine";
    EXPECT_EQ(rows()[2], "trace c2|Sub Bass|4");

    // The Align tab's card of Sub Bass: 2.5 typed into its delay with real keys.
    ASSERT_TRUE(click("[data-pane=right] .tab-btn", "Align"));
    const std::string delay_field =
        "[data-pane=right] .kv-card:nth-of-type(3) .row:nth-of-type(3) input";
    // The previous tab has a field at that place too: measured only once Align is drawn.
    ASSERT_TRUE(fixture->wait(
        [&] {
            return page(
                       "const t = document.querySelector('[data-pane=right] .tab-btn.active');"
                       "const f = document.querySelector(" +
                       Json(delay_field).dump() +
                       "); return !!t && t.textContent === 'Align' && !!f && "
                       "f.closest('.kv-card').textContent.includes('Sub Bass');") == true;
        },
        10s));
    fixture->settle(300ms);
    const auto r = rect_of(delay_field);
    const int x = static_cast<int>(r[0] + r[2] / 2), y = static_cast<int>(r[1] + r[3] / 2);
    ASSERT_TRUE(xdotool("^Karvelt", "windowfocus --sync %1"));
    ASSERT_TRUE(xdotool("^Karvelt", "mousemove --window %1 " + std::to_string(x) + " " +
                                        std::to_string(y) + " click 1"));
    ASSERT_TRUE(fixture->wait(
        [&] {
            return page("return document.activeElement === document.querySelector(" +
                        Json(delay_field).dump() + ");") == true;
        },
        5s))
        << "the click did not reach the delay field; focused: "
        << page("const e = document.activeElement; return e ? e.outerHTML.slice(0, 200) : '';");
    ASSERT_EQ(std::system("xdotool key --delay 30 ctrl+a && xdotool type --delay 40 2.5 && "
                          "xdotool key Tab"),
              0);
    ASSERT_TRUE(fixture->wait(
        [&] {
            for (const auto& s : state->link.design.peek())
                if (s.name == "Sub Bass") return s.delay_ms == 2.5f;
            return false;
        },
        10s))
        << "the typed delay never reached the strip";
    screenshots("strip_card");

    // The EQ tab's sources-only pane.
    on_ui([&] { state->selected_source.set("Main R"); });
    ASSERT_TRUE(click("[data-pane=right] .tab-btn", "EQ"));
    ASSERT_TRUE(fixture->page_has("[data-pane=left] .kv-list > .folder.selected.c1"));
    screenshots("eq_pane");

    // The strip listing, saved where the system's dialog is told.
    const fs::path saved = home.path() / "strips.txt";
    on_ui([&] {
        ui::panels::export_strips(ui::panels::ExportContext{
            ui::panels::strip_context(state->link, state->selected_source, state->eq_mark),
            state->settings,
            state->status_message,
            gtk_save_file_chooser(),
            {}});
    });
    // The keys come from another thread while this one runs GTK, which draws the dialog.
    auto typing = std::async(std::launch::async, [&] {
        for (const std::string& k :
             {std::string("windowfocus --sync %1"), std::string("key --delay 50 ctrl+a"),
              "type --delay 20 '" + saved.string() + "'", std::string("key --delay 50 Return")}) {
            const std::string command =
                "timeout 20 xdotool search --sync --onlyvisible --name '^Export strips$' " + k;
            if (std::system(command.c_str()) != 0) return command;
        }
        return std::string();
    });
    ASSERT_TRUE(
        fixture->wait([&] { return typing.wait_for(0ms) == std::future_status::ready; }, 60s));
    EXPECT_EQ(typing.get(), "") << "a key command failed";
    ASSERT_TRUE(fixture->wait([&] { return !state->status_message.peek().empty(); }, 20s));
    EXPECT_EQ(state->status_message.peek(), "Exported to " + saved.string());
    EXPECT_EQ(read_file(saved), read_file(fs::path(KV_PANELS_GOLDEN_DIR) / "window_strips.txt"));
}

}  // namespace
}  // namespace kv::shell
