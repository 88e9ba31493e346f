// The EQ tab end to end, as a user meets it: the real engine (`karvelt --engine`, on the fake sound
// world) resuming a project of three seats with a +6 dB bump at 1 kHz, the window's root in this
// process's shell on a private display, and a console on the console port decoded and answered
// by liblo. Fit puts a band against the bump on the plot and in the engine's strip; "Galileo
// file" writes, through GTK's save dialog answered with real keys, a file that a reader with
// none of our code decodes to that band; "Send all" reaches the console and its answer shows;
// "Wing" and the prompt's OK send the strip to bus 1 and the strip remembers that route; "Text"
// writes the listing with the band through the same dialog.
// Screenshots of the tab's cards in both themes go beside the test log. Runs in a network
// namespace of its own (the engine's and the console's fixed ports).
#include <cairo.h>
#include <gtest/gtest.h>
#include <lo/lo.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "desktop-shell/gtk_window.hpp"
#include "desktop-shell/testing/live_window.hpp"
#include "desktop-shell/testing/shell_fixture.hpp"
#include "desktop-shell/testing/web_view.hpp"
#include "desktop-shell/window_host.hpp"
#include "project/file.hpp"
#include "project/records.hpp"
#include "settings/engine.hpp"
#include "settings/window.hpp"
#include "strip/design.hpp"
#include "ui/link/probe.hpp"
#include "ui/window/app.hpp"
#include "ui/window/head.hpp"
#include "ui/window/root_state.hpp"
#include "util/files.hpp"
#include "util/number_text.hpp"
#include "util/testing/scratch.hpp"

extern char** environ;

namespace kv::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using project::Band;
using project::BandKind;

// Answers "OK" to every text it gets on the console port, and keeps them.
class Console {
  public:
    Console() {
        server_ = lo_server_new_with_proto("2223", LO_UDP, nullptr);
        if (!server_) return;
        lo_server_add_method(server_, nullptr, nullptr, &Console::on_message, this);
        thread_ = std::thread([this] {
            while (!stop_)
                lo_server_recv_noblock(server_, 20);
        });
    }
    ~Console() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (server_) lo_server_free(server_);
    }
    bool up() const { return server_ != nullptr; }
    std::vector<std::string> received() {
        std::lock_guard lock(mu_);
        return received_;
    }

  private:
    static int on_message(const char* path, const char* types, lo_arg** argv, int argc,
                          lo_message msg, void* self_) {
        auto* self = static_cast<Console*>(self_);
        std::string text = std::string(path) + " " + types;
        if (argc == 1 && types[0] == 's') text += std::string(" ") + &argv[0]->s;
        {
            std::lock_guard lock(self->mu_);
            self->received_.push_back(text);
        }
        lo_send_from(lo_message_get_source(msg), self->server_, LO_TT_IMMEDIATE, "/", "s", "OK");
        return 0;
    }

    lo_server server_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> received_;
};

// A seat of a source (Main unless said): flat but for a +6 dB peak at 1 kHz, fully coherent.
project::Trace seat(std::uint32_t id, const std::string& position,
                    const std::string& source = "Main") {
    const Band bump{1000.0f, 6.0f, 2.0f, true, BandKind::Peak};
    std::vector<tf::GridValue> grid(tf::kGridLen);
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        const std::complex<float> v = strip::response(bump, tf::log_grid()[i]);
        grid[i] = {v.real(), v.imag(), 1.0f};
    }
    project::Trace t = project::Trace::fresh(source + " at " + position, 48000, 480, 0.5f, grid);
    t.id = id;
    t.source = source;
    t.position = position;
    return t;
}

// The project the engine resumes: three seats, Main's strip remembering a route to channel 1,
// and a zone with its air correction on at a fourth position, not measured yet (a measured seat
// there would carry the air's loss, which these seats do not).
project::Session bump_project() {
    project::Session s;
    s.sources = {"Main"};
    for (std::uint32_t i = 0; i < 3; ++i)
        s.traces.push_back(seat(i + 1, "P" + std::to_string(i + 1)));
    project::Source main = project::Source::named("Main");
    main.routes = {{"", project::Parts{true, false, false, false, false, false, false},
                    project::WingDest{"ch 1"}}};
    project::Zone far;
    far.position = "P4";
    far.peq = false;
    far.air.on = true;
    far.air.distance_m = 45.0f;
    main.zones = {far};
    // A high pass of a shape the Galileo file cannot carry: the file leaves it out and says so.
    main.hp = project::Filter{true, project::FilterKind::Butterworth, 12, 20.0f};
    s.design.sources = {main};
    s.position = "P1";
    // The project's setup carries the fit's target: flat, so the band answers the bump alone.
    s.setup.target = project::Curve::Flat;
    return s;
}

// Main and Sub, each with three seats and one zone of its own: Main's at P2, Sub's at P3, with a
// band of its own that no fit of the shared bands touches.
project::Session two_sources() {
    project::Session s;
    s.sources = {"Main", "Sub"};
    for (std::uint32_t i = 0; i < 3; ++i) {
        s.traces.push_back(seat(i + 1, "P" + std::to_string(i + 1)));
        s.traces.push_back(seat(i + 11, "P" + std::to_string(i + 1), "Sub"));
    }
    project::Source main = project::Source::named("Main");
    project::Source sub = project::Source::named("Sub");
    project::Zone p2;
    p2.position = "P2";
    main.zones = {p2};
    project::Zone p3;
    p3.position = "P3";
    p3.bands = {Band{3000.0f, -2.0f, 1.0f, true, BandKind::Peak}};
    sub.zones = {p3};
    s.design.sources = {main, sub};
    s.position = "P1";
    s.setup.target = project::Curve::Flat;
    return s;
}

class EqTabWindow : public ::testing::Test {
  protected:
    // The project the engine resumes.
    virtual project::Session resumed() const { return bump_project(); }

    void SetUp() override {
        ASSERT_TRUE(console.up()) << "liblo could not take the console port";
        fs::create_directories(config());
        const auto bytes = project::encode_session(resumed());
        ASSERT_TRUE(bytes) << bytes.error();
        kv::test::put(config() / "autosave.kvproject", *bytes);
        settings::Settings window;
        window.wing_ip = "127.0.0.1";
        settings::Settings::save(window);

        ASSERT_TRUE(test::start_gtk()) << "no display";
        start_engine();
        Config shell_config = test::window_config();
        auto dom = std::make_unique<dravik::VirtualDom>(ui::window::app);
        ui::window::AppOptions options;
        options.link.spawn_supervisor = [] {};
        options.host = window_host();
        options.on_render = [this](const ui::window::Root& root) {
            if (!state) state = root.state;
        };
        dom->provide_root_context(std::move(options));
        fixture = std::make_unique<test::ShellFixture>(std::move(dom), std::move(shell_config));
        const std::size_t traces = resumed().traces.size();
        ASSERT_TRUE(
            fixture->wait([&] { return state && state->link.traces.peek().size() == traces; }, 30s))
            << "the window never showed the engine's project";
        w = fixture->window();
    }
    void TearDown() override {
        fixture.reset();
        test::end_engine(engine_pid_, 30s);
        ui::link::detail::reset_process_link_for_tests();
    }

    fs::path config() const { return home.path() / "velmora" / "karvelt" / "config"; }

    // The engine from a copy of the program stamped like this executable, so that the window
    // takes it for its own build.
    void start_engine() {
        engine_pid_ = test::start_stamped_engine(KV_KARVELT, home.path());
        ASSERT_NE(engine_pid_, 0) << "the engine did not start";
    }

    Json page(const std::string& body) {
        auto r = fixture->eval(body);
        EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error());
        return r ? *r : Json();
    }
    // Clicks the right pane's button with exactly this text, as a pointer would.
    bool click(const std::string& text, const std::string& within = "[data-pane=right]") {
        return page("const b = [...document.querySelectorAll(" + Json(within + " button").dump() +
                    ")].find(e => e.textContent.trim() === " + Json(text).dump() +
                    "); if (!b || b.disabled) return false; b.click(); return true;") == true;
    }
    std::string status_line() {
        const Json t = page(
            "const s = document.querySelector('.kv-status'); "
            "return s ? s.textContent : '';");
        return t.is_string() ? t.get<std::string>() : std::string();
    }

    // Answers GTK's save dialog of that title with real keys: the path typed over the proposal.
    void save_as(const std::string& title, const fs::path& file) {
        for (const std::string& k :
             {std::string("windowfocus --sync %1"), std::string("key --delay 50 ctrl+a"),
              "type --delay 20 '" + file.string() + "'", std::string("key --delay 50 Return")}) {
            auto typing = std::async(std::launch::async, [k, title] {
                return std::system(("timeout 20 xdotool search --sync --onlyvisible --name '^" +
                                    title + "$' " + k + " >/dev/null")
                                       .c_str());
            });
            ASSERT_TRUE(fixture->wait(
                [&] { return typing.wait_for(0s) == std::future_status::ready; }, 30s));
            ASSERT_EQ(typing.get(), 0) << title << ": " << k;
        }
    }

    // The engine's own copy of a strip (Main's unless said), read over a connection of its own.
    std::optional<project::Source> engine_strip(const std::string& name = "Main") {
        auto probe = ui::link::probe_engine({});
        auto* c = std::get_if<ui::link::probe::Connected>(&probe);
        if (!c) return std::nullopt;
        for (const auto& s : c->state.project.design.sources)
            if (s.name == name) return s;
        return std::nullopt;
    }

    // At 1280 wide the band rows read whole at every UI size; at each window size the tab reads
    // whole in both themes (at 1024 x 640 at every UI size), as PNGs beside the test log.
    // The theme and UI size as the user sets them (the left pane's row pitch follows the size,
    // so a class set on the page alone would not do), once the page has them.
    void look(bool dark, settings::UiSize size) {
        w->dom->in_scope(w->dom->root_scope(), [&] {
            state->settings.field(&settings::Settings::dark_mode).set(dark);
            state->settings.field(&settings::Settings::ui_size).set(size);
        });
        const std::string body =
            std::string(dark ? "dark" : "light") + (size == settings::UiSize::Tiny    ? " ui-tiny"
                                                    : size == settings::UiSize::Small ? " ui-small"
                                                                                      : " ");
        EXPECT_TRUE(
            fixture->page_until("return document.body.className === " + Json(body).dump() + ";"))
            << body;
        fixture->settle(400ms);
    }

    // At 1280 wide the band rows read whole at every UI size; at each window size the tab reads
    // whole in both themes (at 1024 x 640 at every UI size), as PNGs beside the test log.
    void every_size() {
        using settings::UiSize;
        bool was_dark = true;
        UiSize was_size = UiSize::Normal;
        w->dom->in_scope(w->dom->root_scope(), [&] {
            was_dark = state->settings.field(&settings::Settings::dark_mode).peek();
            was_size = state->settings.field(&settings::Settings::ui_size).peek();
        });
        page("const l = document.querySelector('[data-pane=right] .kv-list'); l.scrollTop = 0;");
        const std::pair<UiSize, const char*> sizes[] = {
            {UiSize::Tiny, "tiny"}, {UiSize::Small, "small"}, {UiSize::Normal, "normal"}};
        for (const auto& [size, size_name] : sizes) {
            look(true, size);
            const Json cut = page(test::kCutTexts);
            EXPECT_TRUE(cut.is_array() && cut.empty())
                << "1280x800 " << size_name << ": cut " << cut.dump();
        }
        for (const test::ScreenSize& screen : test::kScreenSizes) {
            ASSERT_TRUE(test::resize_page(*fixture, *w, screen.width, screen.height))
                << screen.name;
            for (const bool dark : {true, false}) {
                const char* theme = dark ? "dark" : "light";
                // The smallest window is where a larger UI size leaves the panes least room.
                for (const UiSize size : {UiSize::Small, UiSize::Normal, UiSize::Tiny}) {
                    if (screen.width != 1024 && size != UiSize::Tiny) continue;
                    look(dark, size);
                    const Json cut = page(test::kCutTexts);
                    EXPECT_TRUE(cut.is_array() && cut.empty())
                        << screen.name << " " << theme << " "
                        << (size == UiSize::Small  ? "small"
                            : size == UiSize::Tiny ? "tiny"
                                                   : "normal")
                        << ": cut " << cut.dump();
                }
                const std::string path =
                    std::string(KV_EQ_SHOTS) + "/eq_tab_" + screen.name + "_" + theme + ".png";
                const auto shot = test::save_snapshot(*fixture, test::webkit_view(*w), path);
                EXPECT_TRUE(shot) << screen.name << ": " << (shot ? "" : shot.error());
            }
        }
        ASSERT_TRUE(test::resize_page(*fixture, *w, 1280, 800));
        look(was_dark, was_size);
    }

    // The status line's message shows whole (on two lines where one is too short), at the design
    // size and on a small laptop.
    void message_whole(const std::string& part) {
        for (const auto& [width, height] : {std::pair{1280, 800}, std::pair{1024, 640}}) {
            ASSERT_TRUE(test::resize_page(*fixture, *w, width, height));
            fixture->settle(300ms);
            const Json m = page(
                "const m = document.querySelector('.kv-status .msg'); return {text: "
                "m.textContent, cut: m.scrollHeight > m.clientHeight + 1 || "
                "m.scrollWidth > m.clientWidth + 1};");
            ASSERT_TRUE(m.is_object());
            EXPECT_NE(m["text"].get<std::string>().find(part), std::string::npos) << m.dump();
            EXPECT_FALSE(m["cut"].get<bool>()) << width << "x" << height << ": " << m.dump();
        }
        ASSERT_TRUE(test::resize_page(*fixture, *w, 1280, 800));
    }

    // The tab's cards as PNGs beside the test log, scrolled to the top and to the bottom.
    void screenshots() {
        bool was_dark = true;
        settings::UiSize was_size = settings::UiSize::Normal;
        w->dom->in_scope(w->dom->root_scope(), [&] {
            was_dark = state->settings.field(&settings::Settings::dark_mode).peek();
            was_size = state->settings.field(&settings::Settings::ui_size).peek();
        });
        // At the design's UI size.
        for (const bool dark : {true, false}) {
            const char* theme = dark ? "dark" : "light";
            look(dark, settings::UiSize::Normal);
            // The list's top (Fit, EQ), the Shaping card at the top, and the bottom (Zones,
            // Export).
            const std::pair<const char*, const char*> places[] = {
                {"top", "l.scrollTop = 0;"},
                {"shaping",
                 "const c = [...l.querySelectorAll('.kv-card')].find(e => "
                 "e.querySelector('.name')?.textContent === 'Shaping'); "
                 "if (c) l.scrollTop = c.offsetTop - l.offsetTop;"},
                {"bottom", "l.scrollTop = l.scrollHeight;"}};
            for (const auto& [at, scroll] : places) {
                page(std::string("const l = document.querySelector('[data-pane=right] "
                                 ".kv-list'); if (l) { ") +
                     scroll + " }");
                fixture->settle(400ms);
                const Json cut = page(test::kCutTexts);
                EXPECT_TRUE(cut.is_array() && cut.empty())
                    << at << " " << theme << ": cut " << cut.dump();
                const std::string path =
                    std::string(KV_EQ_SHOTS) + "/eq_tab_" + at + "_" + theme + ".png";
                const auto shot = test::save_snapshot(*fixture, test::webkit_view(*w), path);
                EXPECT_TRUE(shot) << at << " " << theme << ": " << (shot ? "" : shot.error());
            }
        }
        look(was_dark, was_size);
    }

    kv::test::ScratchDir home;
    kv::test::ScopedEnv xdg{"XDG_CONFIG_HOME", home.path().string()};
    kv::test::ScopedEnv audio{"KARVELT_AUDIO", std::string("fake")};
    Console console;
    std::unique_ptr<test::ShellFixture> fixture;
    WebviewInstance* w = nullptr;
    std::optional<ui::state::WindowState> state;
    pid_t engine_pid_ = 0;
};

// The band against the bump: on, within a sixth of an octave of 1 kHz, −6 dB within 1 dB.
std::optional<Band> band_at_the_bump(const project::Source& s) {
    for (const Band& b : s.bands)
        if (b.on && std::abs(std::log2(b.hz / 1000.0f)) < 1.0f / 6.0f &&
            std::abs(b.gain_db + 6.0f) < 1.0f)
            return b;
    return std::nullopt;
}

std::string bands_text(const std::optional<project::Source>& s) {
    if (!s) return "no strip";
    std::string out = "shaping " + std::string(s->shaping.on ? "on" : "off") + ":";
    for (const Band& b : s->bands)
        out += fmt::format(" {}/{}/{}{}", num::fixed(b.hz, 0), num::fixed(b.gain_db, 1),
                           num::fixed(b.q, 2), b.on ? "" : "(off)");
    return out;
}

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    ::pclose(pipe);
    return out;
}

TEST_F(EqTabWindow, FitThenEveryExportOfTheCardCarriesTheBand) {
    ASSERT_TRUE(click("EQ", ".tab-bar")) << "no EQ tab";
    ASSERT_TRUE(fixture->wait([&] { return click("Fit"); }, 10s)) << "no Fit button to press";

    // The engine's strip gets the band; the plot shows it as a handle.
    std::optional<Band> fitted;
    ASSERT_TRUE(fixture->wait(
        [&] {
            const auto s = engine_strip();
            if (s) fitted = band_at_the_bump(*s);
            return fitted.has_value();
        },
        20s))
        << "status: " << status_line() << "; the engine's bands: " << bands_text(engine_strip());
    EXPECT_TRUE(status_line().find("EQ fit for Main: ") != std::string::npos) << status_line();
    const Json titles =
        page("return [...document.querySelectorAll('.tf-handles [title]')].map(e => e.title);");
    ASSERT_TRUE(titles.is_array());
    const std::string expected =
        num::fixed(fitted->hz, 0) + " Hz " + num::fixed_signed(fitted->gain_db, 1) + " dB";
    bool on_plot = false;
    for (const auto& t : titles)
        on_plot = on_plot || t.get<std::string>().find(expected) != std::string::npos;
    EXPECT_TRUE(on_plot) << expected << " in " << titles.dump();
    // The fit's own curve is drawn while the tab shows Main, and not on the Config tab.
    const auto fit_drawn = [&](bool drawn) {
        return fixture->page_until(
            std::string("const p = document.getElementById('tf-fit-curve'); return !!p && ") +
                (drawn ? "" : "!") + "(p.getAttribute('d') || '').startsWith('M');",
            5s);
    };
    EXPECT_TRUE(fit_drawn(true)) << "no fit curve on the plot";
    // Stopped, the fit shows its prediction in the live curve's place: in every panel it is drawn
    // as the predicted sum is, for the live colour means a measurement running.
    const std::string predicted_curves = R"(
const plot = document.getElementById('tf-plot');
const curves = ['tf-ir', 'tf-mag', 'tf-phase'].map((id) => document.getElementById(id));
const stroke = (e) => getComputedStyle(e).stroke;
return {
  predicted: plot.classList.contains('predicted'),
  drawn: curves.map((e) => !!e && (e.getAttribute('d') || '').startsWith('M')),
  strokes: curves.map((e) => e && stroke(e)),
  sum: stroke(document.getElementById('tf-sum')),
};)";
    EXPECT_TRUE(fixture->page_until("const c = (() => {" + predicted_curves +
                                        "})(); return c.predicted && c.drawn.every((d) => d) && "
                                        "c.strokes.every((s) => s === c.sum);",
                                    5s))
        << page(predicted_curves).dump();
    ASSERT_TRUE(click("Config", ".tab-bar"));
    EXPECT_TRUE(fit_drawn(false)) << "the fit curve stays on the Config tab";
    ASSERT_TRUE(click("EQ", ".tab-bar"));
    EXPECT_TRUE(fit_drawn(true)) << "no fit curve back on the EQ tab";
    // The zone's air band was fitted for its 45 m while the window ran.
    EXPECT_TRUE(state->link.design.peek().at(0).zones.at(0).air.band.on);
    screenshots();
    every_size();

    // "Galileo file": GTK's dialog, a path typed over the proposed name.
    const fs::path file = home.path() / "main.galileoOutputEqualization";
    ASSERT_TRUE(click("Galileo file"));
    save_as("Save Compass setting file", file);
    ASSERT_TRUE(fixture->wait([&] { return fs::exists(file); }, 10s)) << status_line();
    EXPECT_TRUE(fixture->wait(
        [&] { return status_line().find("Saved " + file.string()) != std::string::npos; }, 5s))
        << status_line();
    // The high pass left out: whole in the status line, and in a notice that says so.
    message_whole("high pass left bypassed (no such shape there)");
    ASSERT_TRUE(fixture->wait(
        [&] {
            return page(
                       "const c = document.querySelector('.alert-card'); return !!c && "
                       "c.textContent.includes('high pass left bypassed');") == true;
        },
        5s))
        << "no notice of what the file left out";
    ASSERT_TRUE(click("OK", ".alert-card"));
    const auto doc = Json::parse(
        run(std::string(KV_PYTHON3) + " " + KV_COMPASS_READER + " '" + file.string() + "'"),
        nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    bool decoded = false;
    for (std::size_t n = 1; n <= 5; ++n) {
        double hz = 0, gain = 0;
        for (const auto& node : doc["nodes"]) {
            const std::string path = node["path"];
            const std::string band = ".parametric.band_" + std::to_string(n) + ".";
            if (path.ends_with(band + "frequency")) hz = node["value"];
            if (path.ends_with(band + "gain")) gain = node["value"];
        }
        decoded = decoded ||
                  (std::abs(hz - fitted->hz) < 0.01 && std::abs(gain - fitted->gain_db) < 0.001);
    }
    EXPECT_TRUE(decoded) << doc.dump();

    // "Send all": the remembered route, planned as the strip is now, to the console.
    ASSERT_TRUE(click("Send all"));
    ASSERT_TRUE(fixture->wait(
        [&] { return status_line().find("Wing ch 1: OK") != std::string::npos; }, 10s))
        << status_line();
    auto got = console.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with("/ s /ch.1.")) << got[0];
    EXPECT_NE(got[0].find(num::fixed(fitted->gain_db, 1)), std::string::npos) << got[0];

    // "Wing": the prompt proposes bus 1 and the console's address; OK sends the strip there and
    // the strip remembers the route, which the card lists.
    ASSERT_TRUE(click("Wing"));
    ASSERT_TRUE(fixture->wait(
        [&] {
            return page(
                       "const f = document.querySelector('.alert-card input'); "
                       "return !!f && f.value === '127.0.0.1' && document.querySelector("
                       "'.alert-card').textContent.includes('bus 1');") == true;
        },
        5s))
        << "no console prompt with bus 1 and the console's address";
    ASSERT_TRUE(click("OK", ".alert-card"));
    ASSERT_TRUE(fixture->wait([&] { return status_line().starts_with("Wing bus 1: OK"); }, 10s))
        << status_line();
    got = console.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[1].starts_with("/ s /bus.1.")) << got[1];
    EXPECT_TRUE(fixture->wait(
        [&] {
            const auto s = engine_strip();
            return s && s->routes.size() == 2 &&
                   std::get<project::WingDest>(s->routes[1].dest).target == "bus 1";
        },
        10s))
        << "the engine's strip does not remember the route";
    const Json routes = page(
        "return [...document.querySelectorAll('[data-pane=right] .kv-card .row > .count')]"
        ".map(e => e.textContent);");
    EXPECT_NE(routes.dump().find("bus 1 \u2190"), std::string::npos) << routes.dump();

    // "Text": the listing of every strip, through the same dialog.
    const fs::path listing = home.path() / "strips.txt";
    ASSERT_TRUE(click("Text"));
    save_as("Export strips", listing);
    ASSERT_TRUE(fixture->wait([&] { return fs::exists(listing); }, 10s)) << status_line();
    EXPECT_TRUE(
        fixture->wait([&] { return status_line() == "Exported to " + listing.string(); }, 5s))
        << status_line();
    const std::string text = kv::test::read_file(listing);
    EXPECT_TRUE(text.starts_with("Main")) << text;
    EXPECT_NE(text.find(num::fixed(fitted->hz, 0) + " Hz  " +
                        num::fixed_signed(fitted->gain_db, 1) + " dB"),
              std::string::npos)
        << text;
}

// Main (zone P2) and Sub (zone P3); the EQ tab, Main's zone P2 chosen, then Main deleted: the tab
// goes on with Sub, the first listed, and with no zone nobody chose for it. Fit and the Wing send
// then act on what the tab shows: Sub's shared bands, not its zone. The same whether Main was
// clicked in the list or shown as the first listed without a click.
class EqTabZones : public EqTabWindow, public ::testing::WithParamInterface<bool> {
  protected:
    project::Session resumed() const override { return two_sources(); }

    // The Fit card's Zone row: the text of its list's button; null without the row.
    Json zone_shown() {
        return page(
            "const c = [...document.querySelectorAll('[data-pane=right] .kv-card')].find(c => "
            "c.querySelector(':scope > .folder.static .name')?.textContent === 'Fit'); "
            "const r = c && [...c.querySelectorAll(':scope > .row')].find(r => "
            "r.firstChild.textContent === 'Zone'); return r ? r.children[1].textContent.trim() : "
            "null;");
    }
    // A click on the left pane's folder of that source, or on its delete button.
    bool click_folder(const std::string& source, bool delete_button) {
        return page(
                   "const f = [...document.querySelectorAll('[data-pane=left] .folder')].find(f "
                   "=> f.querySelector('.name')?.textContent === " +
                   Json(source).dump() + "); if (!f) return false; " +
                   (delete_button ? "[...f.querySelectorAll('button')].pop().click();"
                                  : "f.click();") +
                   " return true;") == true;
    }
};

TEST_P(EqTabZones, DeletingTheChosenSourceLeavesItsZoneBehind) {
    const bool clicked = GetParam();
    ASSERT_TRUE(click("EQ", ".tab-bar")) << "no EQ tab";
    if (clicked) {
        ASSERT_TRUE(fixture->wait([&] { return click_folder("Main", false); }, 10s));
    }
    ASSERT_TRUE(fixture->wait([&] { return zone_shown() == "Shared by all"; }, 10s))
        << zone_shown().dump();
    ASSERT_EQ(page("const c = [...document.querySelectorAll('[data-pane=right] .kv-card')].find(c "
                   "=> c.querySelector(':scope > .folder.static .name')?.textContent === 'Fit'); "
                   "[...c.querySelectorAll(':scope > .row')].find(r => r.firstChild.textContent "
                   "=== 'Zone').querySelector('button').click(); return true;"),
              true);
    ASSERT_TRUE(fixture->page_until(
        "const e = [...document.querySelectorAll('.dropdown-global .dropdown-link')].find(e => "
        "e.textContent.trim() === 'P2'); if (!e) return false; e.click(); return true;",
        5s))
        << "no P2 in the Zone list";
    ASSERT_TRUE(fixture->wait([&] { return zone_shown() == "P2"; }, 10s)) << zone_shown().dump();

    ASSERT_TRUE(click_folder("Main", true));
    ASSERT_TRUE(fixture->page_until(
        "return !!document.querySelector('.alert-card') && "
        "document.querySelector('.alert-card').textContent.includes('Delete Main');",
        5s));
    ASSERT_TRUE(click("Delete", ".alert-card"));
    ASSERT_TRUE(fixture->wait(
        [&] { return state->link.sources.peek() == std::vector<std::string>{"Sub"}; }, 10s));
    EXPECT_TRUE(fixture->wait([&] { return zone_shown() == "Shared by all"; }, 10s))
        << "Sub shows Main's zone choice: " << zone_shown().dump();

    // Fit: Sub's shared bands get the band against the bump; its zone's band stays as it was.
    ASSERT_TRUE(fixture->wait([&] { return click("Fit"); }, 10s)) << "no Fit button to press";
    std::optional<project::Source> sub;
    ASSERT_TRUE(fixture->wait(
        [&] {
            sub = engine_strip("Sub");
            return sub && band_at_the_bump(*sub).has_value();
        },
        20s))
        << "status: " << status_line() << "; Sub's bands: " << bands_text(engine_strip("Sub"));
    EXPECT_TRUE(status_line().find("EQ fit for Sub") != std::string::npos) << status_line();
    ASSERT_EQ(sub->zones.size(), 1u);
    EXPECT_EQ(sub->zones[0].bands,
              (std::vector<Band>{Band{3000.0f, -2.0f, 1.0f, true, BandKind::Peak}}))
        << "the fit went into the zone P3";

    // The console send remembers a route for the strip as shown: no zone.
    ASSERT_TRUE(click("Wing"));
    ASSERT_TRUE(fixture->page_until(
        "const f = document.querySelector('.alert-card input'); return !!f && f.value !== '';",
        5s));
    ASSERT_TRUE(click("OK", ".alert-card"));
    ASSERT_TRUE(fixture->wait([&] { return status_line().starts_with("Wing bus 1: OK"); }, 10s))
        << status_line();
    EXPECT_TRUE(fixture->wait(
        [&] {
            sub = engine_strip("Sub");
            return sub && sub->routes.size() == 1;
        },
        10s));
    ASSERT_TRUE(sub && sub->routes.size() == 1);
    EXPECT_EQ(sub->routes[0].zone, "") << "the route was planned for the zone P3";
}

INSTANTIATE_TEST_SUITE_P(ChosenOrFirstListed, EqTabZones, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Clicked" : "NeverClicked"; });

}  // namespace
}  // namespace kv::shell
