// The alignment assistant end to end: the real engine (`karvelt --engine`, fake sound world)
// opens a project this test writes with the project library, where Sub plays 2.5 ms before Main
// and 3 dB below it at two positions, and the window's root in this process's shell aligns Sub
// to Main by clicks in the page. Delay offers 2.50 ms for Sub, which Accept leaves in the
// engine's strip; Level offers +3.0 dB; Cancel after a crossover candidate leaves both strips in
// the engine exactly as they were. Screenshots of the card with its candidates in both themes go
// beside the test log. Runs on a private display in a network namespace of its own.
#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop-shell/gtk_window.hpp"
#include "desktop-shell/testing/live_window.hpp"
#include "desktop-shell/testing/shell_fixture.hpp"
#include "desktop-shell/testing/web_view.hpp"
#include "desktop-shell/window_host.hpp"
#include "dravik/dravik.hpp"
#include "project/file.hpp"
#include "project/names.hpp"
#include "ui/link/commands.hpp"
#include "ui/link/probe.hpp"
#include "ui/window/app.hpp"
#include "ui/window/head.hpp"
#include "ui/window/root_state.hpp"
#include "util/process.hpp"
#include "util/testing/scratch.hpp"

extern char** environ;

namespace kv::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Cx = std::complex<double>;

// A loudspeaker-like response: a high-pass at 60 Hz, a gentle top roll-off, a bump at 2 kHz.
Cx speaker(double f) {
    const Cx s(0.0, f / 60.0);
    const Cx hp = s * s / (s * s + s / 0.7 + 1.0);
    const Cx lp = 1.0 / (1.0 + Cx(0.0, f / 14000.0));
    const Cx u(0.0, f / 2000.0);
    const Cx bump = (u * u + u * 2.0 / 1.5 + 1.0) / (u * u + u / 1.5 + 1.0);
    return hp * lp * bump;
}

project::Trace trace(const std::string& source, const std::string& position, double gain,
                     double early_ms) {
    std::vector<tf::GridValue> values;
    for (float f : tf::log_grid()) {
        const Cx v = gain * speaker(f) * std::polar(1.0, 2.0 * M_PI * f * early_ms / 1000.0);
        values.push_back({static_cast<float>(v.real()), static_cast<float>(v.imag()), 1.0f});
    }
    project::Trace t = project::Trace::fresh(source + " @ " + position, 48000, 0, 0.5f, values);
    t.source = source;
    t.position = position;
    return t;
}

// Main's high-pass and Sub's low-pass on at 100 Hz (Linkwitz-Riley 24: in phase, so the delay
// comes out as the traces have it).
project::Session aligned_project() {
    project::Session s;
    s.name = "Align";
    s.sources = {"Main", "Sub"};
    project::Source main = project::Source::named("Main");
    main.hp = project::Filter{true, project::FilterKind::LinkwitzRiley, 24, 100.0f};
    project::Source sub = project::Source::named("Sub");
    sub.lp = project::Filter{true, project::FilterKind::LinkwitzRiley, 24, 100.0f};
    s.design.sources = {main, sub};
    const double minus_3db = std::pow(10.0, -3.0 / 20.0);
    for (const char* p : {"FOH", "Row 5"}) {
        s.traces.push_back(trace("Main", p, 1.0, 0.0));
        s.traces.push_back(trace("Sub", p, minus_3db, 2.5));
    }
    s.position = "FOH";
    return s;
}

class AlignWindow : public ::testing::Test, protected test::EngineWindowRig {
  protected:
    void SetUp() override {
        auto bytes = project::encode_session(aligned_project());
        ASSERT_TRUE(bytes) << bytes.error();
        std::ofstream(projects() / "Align.kvproject", std::ios::binary) << *bytes;
        ASSERT_EQ(open(KV_KARVELT, test::window_config()), "");
        ASSERT_EQ(wait_linked(), "");
    }

    std::vector<project::Source> engine_strips() {
        auto s = test::engine_state();
        return s ? s->project.design.sources : std::vector<project::Source>{};
    }
    project::Source engine_strip(const std::string& name) {
        for (const auto& s : engine_strips())
            if (s.name == name) return s;
        return project::Source{};
    }
    // Until the engine holds what the window sent.
    bool engine_has(const std::vector<project::Source>& strips) {
        return fixture->wait([&] { return engine_strips() == strips; }, 10s);
    }

    void send(proto::Command command) {
        fixture->window()->dom->in_scope(fixture->window()->dom->root_scope(),
                                         [&] { ui::link::queue_command(std::move(command)); });
    }
    Json page(const std::string& body) {
        auto r = fixture->eval(body);
        EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error());
        return r ? *r : Json();
    }
    // Clicks the `index`th element that `selector` finds with exactly this text.
    bool click(const std::string& selector, const std::string& text, int index = 0) {
        auto r =
            page("const all = Array.from(document.querySelectorAll(" + Json(selector).dump() +
                 ")).filter(e => e.textContent === " + Json(text).dump() + "); const e = all[" +
                 std::to_string(index) + "]; if (!e) return false; e.click(); return true;");
        fixture->settle(150ms);
        return r == true;
    }
    std::vector<std::string> texts(const std::string& selector) {
        return test::strings(page("return Array.from(document.querySelectorAll(" +
                                  Json(selector).dump() + ")).map(e => e.textContent);"));
    }
    // The candidate buttons' labels: the row between the mode buttons and Cancel's.
    std::vector<std::string> candidates() {
        return test::strings(page(
            "const rows = document.querySelectorAll('[data-pane=right] .kv-align > .row');"
            "if (rows.length !== 4) return [];"
            "return Array.from(rows[2].querySelectorAll('.button')).map(e => e.textContent);"));
    }
    bool session_in(ui::state::AlignMode mode) {
        const auto& s = state->alignment.peek();
        return s && s->mode == mode && s->search == 0;
    }

    void screenshots(const std::string& name) {
        for (bool dark : {true, false}) {
            fixture->window()->dom->in_scope(fixture->window()->dom->root_scope(), [&] {
                state->settings.field(&settings::Settings::dark_mode).set(dark);
            });
            fixture->settle(500ms);
            const std::string path = std::string(KV_ALIGN_SHOTS) + "/align_" + name + "_" +
                                     (dark ? "dark" : "light") + ".png";
            const auto shot =
                test::save_snapshot(*fixture, test::webkit_view(*fixture->window()), path);
            EXPECT_TRUE(shot) << name << ": " << (shot ? "" : shot.error());
        }
    }
};

TEST_F(AlignWindow, DelayLevelAndACancelledCrossoverAgainstTheEngine) {
    using ui::state::AlignMode;
    send(proto::cmd::Open{"Align"});
    ASSERT_TRUE(fixture->wait(
        [&] {
            return state->link.file.peek().name == "Align" && state->link.traces.peek().size() == 4;
        },
        20s));
    const std::vector<project::Source> opened = engine_strips();
    ASSERT_EQ(opened.size(), 2u);

    // The Align tab: a strip card per source; Sub's Align button opens the card above Sub's.
    ASSERT_TRUE(click("[data-pane=right] .tab-btn", "Align"));
    ASSERT_TRUE(click("[data-pane=right] .kv-card .button", "Align", 1));
    ASSERT_TRUE(fixture->wait([&] { return fixture->page_has("[data-pane=right] .kv-align"); }));
    EXPECT_EQ(texts("[data-pane=right] .kv-align .alert-title"),
              std::vector<std::string>{"Align Sub"});
    EXPECT_EQ(page("const list = document.querySelector('[data-pane=right] .kv-list');"
                   "return Array.from(list.children).map(e => e.className);"),
              Json::array({"kv-card", "kv-align", "kv-card"}));

    // Delay: Sub waits 2.50 ms for Main.
    ASSERT_TRUE(click("[data-pane=right] .kv-align .button", "Delay"));
    ASSERT_TRUE(fixture->wait([&] { return session_in(AlignMode::Delay); }, 10s))
        << state->status_message.peek();
    const auto delays = candidates();
    ASSERT_FALSE(delays.empty());
    EXPECT_EQ(delays.front(), "Sub 2.50 ms");
    EXPECT_EQ(texts("[data-pane=right] .kv-align .result b").at(0), "+2.50 ms");
    ASSERT_TRUE(click("[data-pane=right] .kv-align .button", "Sub 2.50 ms"));
    ASSERT_TRUE(click("[data-pane=right] .kv-align .button", "Accept"));
    ASSERT_TRUE(fixture->wait([&] { return !fixture->page_has("[data-pane=right] .kv-align"); }));
    std::vector<project::Source> delayed = opened;
    delayed[1].delay_ms = 2.5f;
    ASSERT_TRUE(
        fixture->wait([&] { return std::fabs(engine_strip("Sub").delay_ms - 2.5f) < 1e-4; }, 10s))
        << "the engine's strip of Sub: " << engine_strip("Sub").delay_ms << " ms";
    delayed[1].delay_ms = engine_strip("Sub").delay_ms;
    EXPECT_EQ(engine_strips(), delayed) << "nothing else changed";

    // Level: Sub 3 dB up.
    ASSERT_TRUE(click("[data-pane=right] .kv-card .button", "Align", 1));
    ASSERT_TRUE(fixture->wait([&] { return fixture->page_has("[data-pane=right] .kv-align"); }));
    ASSERT_TRUE(click("[data-pane=right] .kv-align .button", "Level"));
    ASSERT_TRUE(fixture->wait([&] { return session_in(AlignMode::Level); }, 10s));
    EXPECT_EQ(candidates(), std::vector<std::string>{"Sub +3.0 dB"});
    ASSERT_TRUE(
        fixture->wait([&] { return std::fabs(engine_strip("Sub").gain_db - 3.0f) < 0.01f; }, 10s))
        << "the engine's strip of Sub: " << engine_strip("Sub").gain_db << " dB";

    // Crossover on the pool, a candidate tried, then Cancel: both strips as the session found
    // them, in the window and in the engine.
    ASSERT_TRUE(click("[data-pane=right] .kv-align .button", "Crossover"));
    ASSERT_TRUE(fixture->wait([&] { return session_in(AlignMode::Crossover); }, 60s))
        << state->status_message.peek();
    const auto corners = candidates();
    ASSERT_GE(corners.size(), 2u) << state->status_message.peek();
    EXPECT_EQ(corners.front().rfind("HP ", 0), 0u);
    ASSERT_TRUE(click("[data-pane=right] .kv-align .button", corners[1]));
    fixture->settle(500ms);
    screenshots("crossover");
    EXPECT_NE(engine_strips(), delayed) << "the candidate reached the engine";
    ASSERT_TRUE(click("[data-pane=right] .kv-align .button", "Cancel"));
    ASSERT_TRUE(fixture->wait([&] { return !fixture->page_has("[data-pane=right] .kv-align"); }));
    EXPECT_TRUE(engine_has(delayed)) << "the engine's strips are not as they were";
    EXPECT_EQ(state->link.design.peek(), delayed);
}

}  // namespace
}  // namespace kv::shell
