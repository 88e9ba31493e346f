// The status line, the transport and the find-delay alert on the framework's test page.
#include "ui/window/live_view.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravik/testing/test_app.hpp"
#include "ui/link/commands.hpp"

namespace kv::ui::window {
namespace {

using dravik::Node;
using dravik::test::TestApp;

// The state the components under test read, copied out of live_root so that a test can write to it
// from outside the render. Tests open and close the alert by writing run, because finding is
// derived from it.
struct Handles {
    dravik::Signal<project::Snapshot> snapshot;
    dravik::Signal<proto::MeterSnapshot> meter;
    dravik::Signal<std::string> message;
    link::SettingsStore engine;
    dravik::Signal<proto::Run> run;
    dravik::Memo<bool> finding;
    dravik::Signal<link::SplHistory> spl;
};
// Filled each time live_root runs and emptied by the fixture's destructor. Tests dereference it
// without a check, which holds because the fixture's constructor has already built the app.
std::optional<Handles> g;
// Counted by the callbacks live_root hands to the transport. They are globals because live_root is
// a plain function with no access to the fixture, so the constructor has to zero them for each
// test.
int starts = 0;
int captures = 0;

// Stands in for the window: it creates the state the real one would own and mounts the status
// line, the transport and the alert side by side over it. One write to the snapshot can therefore
// show in all three.
Node live_root() {
    auto snapshot = dravik::use_signal([] { return project::Snapshot{}; });
    auto meter = dravik::use_signal([] { return proto::MeterSnapshot{}; });
    auto message = dravik::use_signal([] { return std::string(); });
    auto engine = dravik::use_store([] { return settings::EngineSettings{}; });
    auto run = dravik::use_signal([] { return proto::Run{}; });
    // Reads run inside the memo, so a test that sets run.finding makes the alert come or go
    // without touching the alert's own props.
    auto finding = dravik::use_memo([run] { return run.read().finding; });
    auto spl = dravik::use_signal([] { return link::SplHistory{}; });
    // The initialiser goes by position and must keep the order of the members of Handles.
    g = Handles{snapshot, meter, message, engine, run, finding, spl};
    return dravik::el("div")
        .child(dravik::component(
            status_line, StatusLineProps{snapshot, meter, message, engine, spl}, "status_line"))
        .child(dravik::component(
            transport,
            TransportProps{engine, snapshot, meter, run, [] { ++captures; }, [] { ++starts; }},
            "transport"))
        .child(dravik::component(find_delay_alert, FindDelayAlertProps{finding, snapshot},
                                 "find_delay_alert"));
}

class LiveView : public ::testing::Test {
  protected:
    // The order matters: the process-wide link is reset first, then given a fresh queue whose
    // receiving end the fixture keeps, and marked connected, since a click with the link down
    // queues nothing. The app is built last so that its first render already finds all this in
    // place.
    LiveView() {
        link::detail::reset_process_link_for_tests();
        auto [sender, receiver] = dravik::mpsc<link::LinkMessage>();
        link::install_command_queue(std::move(sender));
        queue.emplace(std::move(receiver));
        link::link_connected.store(true);
        starts = 0;
        captures = 0;
        app = std::make_unique<TestApp>(live_root);
    }
    // Takes things down in the reverse order: the app with its components, then the handles to its
    // state, then the process-wide link, so that the next test does not inherit this one's queue.
    ~LiveView() override {
        app.reset();
        g.reset();
        link::detail::reset_process_link_for_tests();
    }

    // Runs the change inside the root scope and then updates the app, so the page can be checked
    // right after the call. Writes grouped in one call reach the page in one update.
    void set(const std::function<void()>& f) {
        app->dom.in_scope(app->dom.root_scope(), f);
        app->update();
    }
    // The commands queued since the last look, by their index in the command variant.
    std::vector<std::size_t> commands() {
        // Empties the queue, so each call gives what was sent since the one before, in order of
        // sending. Messages that are not commands are taken out too, but not reported.
        std::vector<std::size_t> out;
        while (auto m = queue->try_recv())
            if (auto* c = std::get_if<proto::Command>(&*m)) out.push_back(c->index());
        return out;
    }
    // An absent element gives an empty string, which is how tests see that the alert is closed.
    // Callers pass the full class value, so "kv-status" and "kv-status warn" also tell a quiet
    // line from a warning one.
    std::string html_of(std::string_view cls) {
        auto id = app->page.find("div", "class", cls);
        return id ? app->page.html(*id) : std::string();
    }
    // The transport's buttons: title, disabled, toggled.
    struct Button {
        // A copy of what the page held when it was read. After a change the list has to be read
        // again for new titles and flags, while id serves to click the button.
        std::string title;
        bool disabled = false;
        bool toggled = false;
        dravik::ElementId id = 0;
    };
    // Lists the buttons in page order, and the tests address them by that place. The transport box
    // must be on the page and each child must have a class, as both are dereferenced unchecked.
    std::vector<Button> transport_buttons() {
        std::vector<Button> out;
        const auto box = app->page.find("div", "class", "kv-transport");
        for (auto id : app->page.children(*box)) {
            const std::string cls = *app->page.attribute(id, "class");
            // A button counts as disabled when the attribute is present, whatever its value; a
            // missing title reads as empty.
            out.push_back({app->page.attribute(id, "title").value_or(""),
                           app->page.attribute(id, "disabled").has_value(),
                           cls.find("toggled") != std::string::npos, id});
        }
        return out;
    }

    std::unique_ptr<TestApp> app;
    std::optional<link::CommandReceiver> queue;
};

// Gives the place of a command type in the variant by wrapping a default-made value, so
// expectations name the type and survive a reordering of the variant. C must be default
// constructible.
template <class C>
std::size_t index_of() {
    return proto::Command(C{}).index();
}

// ---- status line

TEST_F(LiveView, StatusLineForms) {
    // The defaults describe a stopped engine with one frame measured, no latency, 20 C and no
    // level offset. Each case names just the fields that differ, and has and lacks are pieces of
    // HTML to be found or not found in the line.
    struct Case {
        const char* what{};
        std::string status{}, subject{}, message{};
        std::uint32_t rate = 0;
        std::uint64_t delay = 0;
        float latency = 0.0f, temperature = 20.0f, offset = 0.0f;
        bool running = false, warning = false;
        std::uint64_t frames = 1;
        std::vector<std::string> has{};
        std::vector<std::string> lacks{};
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Worked figures: 480 samples at 48000 Hz are 10 ms, and sound at 20 C covers 3.43 m in that
    // time. 123 samples at 100000 Hz are 1.23 ms; less 0.5 ms of latency, 0.73 ms remain, or 0.25
    // m. A latency of 5 ms against a delay of 1 ms gives a distance of zero, not a negative one.
    // An offset of 94 turns a mic level of -20 into 74 dB SPL and leaves the reference in dBFS.
    const Case cases[] = {
        {.what = "message hides the status",
         .status = "Measuring",
         .message = "Saved",
         .has = {"<span class=\"tool\">Saved</span>", "title=\"Measuring\nSaved\""}},
        {.what = "viewing in bold",
         .status = "Viewing Main at Seat 1",
         .subject = "Main",
         .has = {"<span>Viewing <b>Main</b> at Seat 1</span>"}},
        {.what = "another name is plain",
         .status = "Viewing Main at Seat 1",
         .subject = "Sub",
         .has = {"<span>Viewing Main at Seat 1</span>"},
         .lacks = {"<b>"}},
        {.what = "short status is plain", .status = "View", .has = {"<span>View</span>"}},
        {.what = "delay and distance at 20 C",
         .rate = 48000,
         .delay = 480,
         .has = {"<span>Delay 10.00 ms</span>", "<span>Distance 3.43 m</span>"}},
        {.what = "latency in brackets",
         .rate = 100000,
         .delay = 123,
         .latency = 0.5f,
         .has = {"Delay 1.23 ms (0.73)", "Distance 0.25 m"}},
        {.what = "latency past the delay",
         .rate = 48000,
         .delay = 48,
         .latency = 5.0f,
         .has = {"Distance 0.00 m"}},
        {.what = "no rate, no delay", .rate = 0, .delay = 480, .lacks = {"Delay", "Distance"}},
        {.what = "levels in dBFS while running",
         .running = true,
         .has = {"Mic -20 dBFS", "Ref -12 dBFS"}},
        {.what = "levels in dB SPL with an offset",
         .offset = 94.0f,
         .running = true,
         .has = {"SPL 74 dB", "Ref -12 dBFS"}},
        {.what = "a NaN offset counts as calibrated",
         .offset = nan,
         .running = true,
         .has = {"SPL "},
         .lacks = {"Mic"}},
        // Before the first frame the engine's levels are placeholders, never a reading.
        {.what = "levels not measured yet, calibrated",
         .offset = 135.0f,
         .running = true,
         .frames = 0,
         .has = {"<span>SPL — dB</span>", "<span>Ref — dBFS</span>"},
         .lacks = {"115", "-12"}},
        {.what = "levels not measured yet, in dBFS",
         .running = true,
         .frames = 0,
         .has = {"<span>Mic — dBFS</span>", "<span>Ref — dBFS</span>"}},
        {.what = "no levels when stopped", .lacks = {"Mic", "Ref"}},
        {.what = "warning", .status = "Input lost", .warning = true, .has = {"Input lost"}},
    };
    // All cases run on one app, so each writes every field it depends on, and nothing from the
    // case before can leak into the next.
    for (const Case& c : cases) {
        set([&] {
            project::Snapshot s;
            s.status = c.status;
            s.subject = c.subject;
            s.sample_rate = c.rate;
            s.delay_samples = c.delay;
            s.running = c.running;
            s.warning = c.warning;
            s.frames = c.frames;
            // Both levels are set even when frames is 0. The dashes expected there, and the
            // absence of 115 (-20 plus 135) and -12, then prove that the frame count decides and
            // not the level.
            s.mic_db = -20.0f;
            s.ref_db = -12.0f;
            g->snapshot.set(s);
            g->message.set(c.message);
            g->engine.update([&](auto& e) {
                e.latency_ms = c.latency;
                e.temperature_c = c.temperature;
                e.spl_offset_db = c.offset;
            });
        });
        // The expected class depends on the case, so a line drawn with the wrong one is not found
        // and its expected pieces fail to match an empty string.
        const std::string html = html_of(c.warning ? "kv-status warn" : "kv-status");
        for (const auto& s : c.has)
            EXPECT_NE(html.find(s), std::string::npos) << c.what << ": " << s << " in " << html;
        for (const auto& s : c.lacks)
            EXPECT_EQ(html.find(s), std::string::npos) << c.what << ": " << s << " in " << html;
    }
}

// In this view the text, the warning and the level come from the meter. The message "Saved" is set
// as well and must not appear, which the comparison of the whole element checks.
TEST_F(LiveView, StatusLineInTheLevelViewShowsTheMeter) {
    set([&] {
        g->engine.field(&settings::EngineSettings::view).set(settings::View::Spl);
        g->message.set("Saved");
        proto::MeterSnapshot m;
        m.status = "Metering";
        m.running = true;
        m.mic_db = -30.4f;
        m.warning = true;
        g->meter.set(m);
    });
    // Before the meter's first frame its level is a placeholder.
    EXPECT_EQ(html_of("kv-status warn"),
              "<div class=\"kv-status warn\"><div class=\"msg\"><span>Metering</span></div>"
              "<div class=\"readout\"><span>Mic — dBFS</span></div></div>");
    set([&] { g->meter.update([](proto::MeterSnapshot& m) { m.frames = 1; }); });
    // One frame is enough to replace the dash, and -30.4 is shown rounded to a whole -30.
    EXPECT_EQ(html_of("kv-status warn"),
              "<div class=\"kv-status warn\"><div class=\"msg\"><span>Metering</span></div>"
              "<div class=\"readout\"><span>Mic -30 dBFS</span></div></div>");
}

// The SPL log's rolling level against the venue's limit: the warning comes first in the line,
// and only while the meter runs (a level from before is no level now).
TEST_F(LiveView, StatusLineInTheLevelViewWarnsNearAndPastTheLimit) {
    set([&] {
        g->engine.field(&settings::EngineSettings::view).set(settings::View::Spl);
        // A limit of 100 dB over 15 minutes with A weighting; the last two make up the "LAeq 15
        // min" label in the expected lines.
        g->engine.field(&settings::EngineSettings::spl_limit)
            .set(settings::SplLimit{100.0f, 15, settings::LimitWeighting::A});
        proto::MeterSnapshot m;
        m.status = "Metering";
        m.running = true;
        m.frames = 1;
        m.mic_db = -30.4f;
        g->meter.set(m);
    });
    // Holds the whole expected element, so the order of the parts and the absence of others are
    // checked along with the words.
    struct Case {
        float rolling;
        bool running;
        std::string html;
    };
    const std::string meter = "<span>Metering</span></div><div class=\"readout\">";
    // Against the limit of 100, 96.0 is 4 dB below and stays quiet, 98.5 is 1.5 dB below and
    // counts as near, and 100.2 is past it. The last case repeats 100.2 with the meter stopped:
    // warning and mic level both go.
    const Case cases[] = {
        {96.0f, true,
         "<div class=\"kv-status\"><div class=\"msg\">" + meter +
             "<span>Mic -30 dBFS</span></div></div>"},
        {98.5f, true,
         "<div class=\"kv-status warn\"><div class=\"msg\"><span class=\"limit near\">LAeq 15 "
         "min 98.5 dB: within 2 dB of the 100.0 dB limit</span>" +
             meter + "<span>Mic -30 dBFS</span></div></div>"},
        {100.2f, true,
         "<div class=\"kv-status warn\"><div class=\"msg\"><span class=\"limit over\">LAeq 15 "
         "min 100.2 dB: past the 100.0 dB limit</span>" +
             meter + "<span>Mic -30 dBFS</span></div></div>"},
        {100.2f, false, "<div class=\"kv-status\"><div class=\"msg\">" + meter + "</div></div>"},
    };
    for (const Case& c : cases) {
        set([&] {
            // Changes just the running flag; status, level and frame count stay as set before the
            // loop.
            g->meter.update([&](proto::MeterSnapshot& m) { m.running = c.running; });
            g->spl.update([&](link::SplHistory& h) {
                h.now = proto::delta::SplSecond{proto::SplEntry{}, c.rolling, 3.0f};
            });
        });
        // The class to look up is taken from the expected HTML itself, so the cases need no
        // separate warning flag.
        const bool warns = c.html.starts_with("<div class=\"kv-status warn\"");
        EXPECT_EQ(html_of(warns ? "kv-status warn" : "kv-status"), c.html)
            << c.rolling << (c.running ? "" : ", stopped");
    }
}

// ---- find-delay alert

TEST_F(LiveView, AlertLines) {
    // An empty found means the search has no answer yet; the two strings are the alert's result
    // lines, in order.
    struct Case {
        std::optional<std::uint64_t> found;
        float quality;
        std::uint64_t delay;
        std::uint32_t rate;
        std::string first, second;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // At 48000 Hz, 144 samples are 3.00 ms and 96 are 2.00 ms, hence a change of +1.00; a change
    // of zero still carries its plus sign. With a rate of 0 the found 480 samples read as 10.00
    // ms, as they would at 48000 Hz, while the current delay reads 0.00. Quality is a whole number
    // once a delay is found and has one decimal while the correlation is too weak; zero or NaN
    // shows the plain searching text.
    const Case cases[] = {
        {144, 0.37f, 96, 48000, "Found <b>3.00 ms</b> (quality 0)",
         "Current 2.00 ms, change +1.00 ms"},
        {48, 12.0f, 96, 48000, "Found <b>1.00 ms</b> (quality 12)",
         "Current 2.00 ms, change -1.00 ms"},
        {96, 5.0f, 96, 48000, "Found <b>2.00 ms</b> (quality 5)",
         "Current 2.00 ms, change +0.00 ms"},
        {480, 5.0f, 96, 0, "Found <b>10.00 ms</b> (quality 5)",
         "Current 0.00 ms, change +10.00 ms"},
        {std::nullopt, 0.37f, 96, 48000, "Searching, correlation too weak (0.4)",
         "Current 2.00 ms"},
        {std::nullopt, 0.0f, 96, 48000, "Finding the delay", "Current 2.00 ms"},
        {std::nullopt, nan, 96, 48000, "Finding the delay", "Current 2.00 ms"},
    };
    set([&] { g->run.set(proto::Run{.finding = true}); });
    // The search was started once before the loop and stays on, so the same open alert has to
    // follow each new snapshot.
    for (const Case& c : cases) {
        set([&] {
            project::Snapshot s;
            s.found_delay = c.found;
            s.found_quality = c.quality;
            s.delay_samples = c.delay;
            s.sample_rate = c.rate;
            s.status = "Finding the delay";
            g->snapshot.set(s);
        });
        const std::string html = html_of("alert-card vertical kv-dialog");
        EXPECT_NE(html.find("<div class=\"result\">" + c.first + "</div><div class=\"result\">" +
                            c.second + "</div>"),
                  std::string::npos)
            << html;
        const auto accept = app->page.find_text("button", "Accept");
        ASSERT_TRUE(accept);
        // Accept must be disabled exactly when there is no found delay to accept.
        EXPECT_EQ(app->page.attribute(*accept, "disabled").has_value(), !c.found) << html;
    }
}

TEST_F(LiveView, AlertIsAQuestionNamedByItsTitleWhoseResultIsSaid) {
    set([&] { g->run.set(proto::Run{.finding = true}); });
    const auto layer = app->page.find("div", "class", "alert-background");
    ASSERT_TRUE(layer);
    EXPECT_EQ(app->page.attribute(*layer, "role"), "alertdialog");
    EXPECT_EQ(app->page.attribute(*layer, "aria-modal"), "true");
    // The id is read from the layer and then looked up, so the test ties the two elements together
    // without fixing what the id is.
    const auto title = app->page.find("div", "id", *app->page.attribute(*layer, "aria-labelledby"));
    ASSERT_TRUE(title);
    EXPECT_EQ(app->page.html(*title), "<div class=\"alert-title\" id=\"" +
                                          *app->page.attribute(*title, "id") +
                                          "\">Find delay</div>");
    const auto text = app->page.find("div", "id", *app->page.attribute(*layer, "aria-describedby"));
    ASSERT_TRUE(text);
    EXPECT_NE(app->page.html(*text).find("Current 0.00 ms"), std::string::npos);
    // Accept is the default answer (the mark the page puts the focus on), disabled until a delay
    // is found.
    const auto accept = [&] {
        // The mark is an attribute with an empty value on a div around the button, so the checks
        // search the HTML inside it for both the label and the disabled state.
        const auto mark = app->page.find("div", "data-default-focus", "");
        return mark ? app->page.html(*mark) : std::string();
    };
    EXPECT_NE(accept().find("Accept"), std::string::npos) << accept();
    EXPECT_NE(accept().find("disabled"), std::string::npos) << accept();
    // The search's figures change with every frame and are not said; its result is, by the
    // alert's own region (the status line's is another).
    const auto status = [&] {
        // Looks just among the direct children of the card, because a search of the whole page by
        // role could return the status line's region instead.
        const auto card = app->page.children(*layer).at(0);
        for (const auto child : app->page.children(card))
            if (app->page.attribute(child, "role") == "status")
                return app->page.text_content(child);
        return std::string("none");
    };
    EXPECT_EQ(status().find("Found"), std::string::npos) << status();
    set([&] {
        // 144 and 96 samples at 48000 Hz give the 3.00 ms and the +1.00 ms expected in the
        // announcement.
        g->snapshot.update([](auto& s) {
            s.found_delay = 144;
            s.found_quality = 12.0f;
            s.sample_rate = 48000;
            s.delay_samples = 96;
        });
    });
    EXPECT_NE(status().find("Found 3.00 ms, quality 12, change +1.00 ms"), std::string::npos)
        << status();
    EXPECT_NE(accept().find("Accept"), std::string::npos) << accept();
    EXPECT_EQ(accept().find("disabled"), std::string::npos) << accept();
}

// Follows the alert from closed to open and closed again, with the test playing the engine:
// buttons merely queue commands, and run alone decides whether the alert shows.
TEST_F(LiveView, AlertFollowsTheSearchAndItsButtonsQueueCommands) {
    EXPECT_TRUE(html_of("alert-background").empty());
    set([&] { g->run.set(proto::Run{.finding = true}); });
    ASSERT_FALSE(html_of("alert-background").empty());
    app->click(*app->page.find_text("button", "Cancel"));
    // A press on the background cancels as the button does, while one on the title inside the card
    // must not. That is why exactly two CancelFind commands are expected from three actions.
    app->dispatch("mousedown", *app->page.find("div", "class", "alert-background"),
                  dravik::MouseData{});
    app->dispatch("mousedown", *app->page.find("div", "class", "alert-title"), dravik::MouseData{});
    EXPECT_EQ(commands(), (std::vector<std::size_t>{index_of<proto::cmd::CancelFind>(),
                                                    index_of<proto::cmd::CancelFind>()}));
    set([&] { g->snapshot.update([](auto& s) { s.found_delay = 10; }); });
    app->click(*app->page.find_text("button", "Accept"));
    EXPECT_EQ(commands(), std::vector<std::size_t>{index_of<proto::cmd::AcceptFind>()});
    // A click changes nothing here: the alert stays until the engine ends the search.
    ASSERT_FALSE(html_of("alert-background").empty());
    // With the link down the same click must leave the queue empty. The alert is still open here,
    // so the button can be found.
    link::link_connected.store(false);
    app->click(*app->page.find_text("button", "Cancel"));
    EXPECT_TRUE(commands().empty());
    set([&] { g->run.set(proto::Run{}); });
    EXPECT_TRUE(html_of("alert-background").empty());
}

// ---- live regions

TEST(Announcements, EachNewMessageOnceAndNotTheRunningFigures) {
    // before and now are two successive states of the line: message, status and warning flag, in
    // that order. An empty said means silence; the flag in an Announcement is true for what has to
    // be said at once.
    struct Case {
        const char* what;
        StatusHeard before, now;
        std::optional<Announcement> said;
    };
    // Statuses are compared with their figures taken out, so "3 in the last 10 s" turning into "12
    // in the last 10 s" is no news, but the same words with the warning flag newly set are. The
    // empty Predicted message is urgent by its text alone, since no flag is set in that case.
    const Case cases[] = {
        {"a window message",
         {},
         {"EQ fit for Main: 3.9 dB rms down to 0.5 dB", "Running"},
         Announcement{"EQ fit for Main: 3.9 dB rms down to 0.5 dB", false}},
        {"the same message again, the figures moving under it",
         {"EQ fit for Main", "Accumulating 0:05, conf 0.82"},
         {"EQ fit for Main", "Accumulating 0:06, conf 0.83"},
         std::nullopt},
        {"a warning that needs action",
         {},
         {"Predicted is empty: tick a trace at this position"},
         Announcement{"Predicted is empty: tick a trace at this position", true}},
        {"a counter going on",
         {"", "Accumulating 0:05, conf 0.82"},
         {"", "Accumulating 0:06, conf 0.91"},
         std::nullopt},
        {"a new kind of status",
         {"", "Accumulating 0:05, conf 0.82"},
         {"", "Measuring"},
         Announcement{"Measuring", false}},
        {"the engine's warning rises",
         {"", "Measuring"},
         {"", "Dropouts: 3 in the last 10 s", true},
         Announcement{"Dropouts: 3 in the last 10 s", true}},
        {"the warning's count goes on",
         {"", "Dropouts: 3 in the last 10 s", true},
         {"", "Dropouts: 12 in the last 10 s", true},
         std::nullopt},
        {"the same words turn into a warning",
         {"", "Dropouts: 3 in the last 10 s", false},
         {"", "Dropouts: 3 in the last 10 s", true},
         Announcement{"Dropouts: 3 in the last 10 s", true}},
        {"the message cleared", {"EQ fit for Main", "Measuring"}, {"", "Measuring"}, std::nullopt},
        {"nothing at all", {}, {}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(announce(c.before, c.now), c.said) << c.what;
    // Each run of digits becomes a single mark, so a counter passing from 9 to 10 does not look
    // like a new text.
    EXPECT_EQ(without_figures("Accumulating 10:05, conf 0.82"), "Accumulating #:#, conf #.#");
}

TEST_F(LiveView, TheLiveRegionsSayEachMessageOnce) {
    // What a region says: the text of the element in it, and which element that is (a screen
    // reader hears an element added to the region, so a new announcement is a new element).
    struct Said {
        // Compared as a pair: equal text with a different element means the same words were
        // announced again.
        std::string text;
        std::optional<dravik::ElementId> element;
        bool operator==(const Said&) const = default;
    };
    // Tells a missing region ("none") from one that is present but empty, so the first two checks
    // also prove that both regions exist before there is anything to say.
    const auto region = [&](const char* role) {
        const auto id = app->page.find("div", "role", role);
        if (!id) return Said{"none", std::nullopt};
        const auto children = app->page.children(*id);
        return children.empty() ? Said{} : Said{app->page.text_content(*id), children.front()};
    };
    EXPECT_EQ(region("status"), Said{});
    EXPECT_EQ(region("alert"), Said{});
    // The running figures are not said again at every frame.
    set([&] { g->snapshot.update([](auto& s) { s.status = "Accumulating 0:05, conf 0.82"; }); });
    const Said first = region("status");
    EXPECT_NE(first.text.find("Accumulating 0:05"), std::string::npos) << first.text;
    // The counter runs from 6 to 11, so it also gains a digit on the way, and the conf figure
    // differs from the first one. The region must still hold the very same element afterwards.
    for (int frame = 6; frame < 12; ++frame)
        set([&] {
            g->snapshot.update([&](auto& s) {
                s.status = "Accumulating 0:" + std::to_string(frame) + ", conf 0.9";
            });
        });
    EXPECT_EQ(region("status"), first);
    // A result: said politely; said again when it comes again, though its words are the same.
    set([&] { g->message.set("EQ fit for Main: 3.9 dB rms down to 0.5 dB"); });
    const Said fit = region("status");
    EXPECT_EQ(fit.text, "EQ fit for Main: 3.9 dB rms down to 0.5 dB");
    EXPECT_NE(fit.element, first.element);
    set([&] { g->message.set(""); });
    // The old announcement stays in place when the message is cleared; the repeat that follows is
    // recognised by its new element.
    EXPECT_EQ(region("status"), fit) << "a cleared message is no announcement";
    set([&] { g->message.set("EQ fit for Main: 3.9 dB rms down to 0.5 dB"); });
    EXPECT_EQ(region("status").text, fit.text);
    EXPECT_NE(region("status").element, fit.element) << "the same result again was not said";
    // A warning of the engine: at once, through the assertive region; the polite one is quiet.
    const Said polite = region("status");
    set([&] {
        g->message.set("");
        g->snapshot.update([](auto& s) {
            s.status = "Dropouts: 3 in the last 10 s";
            s.warning = true;
        });
    });
    EXPECT_EQ(region("alert").text, "Dropouts: 3 in the last 10 s");
    // Clearing the message and raising the warning in one update must leave the polite region's
    // text and element as they were.
    EXPECT_EQ(region("status"), polite);
    const auto status = app->page.find("div", "role", "status");
    EXPECT_EQ(app->page.attribute(*status, "aria-live"), "polite");
    EXPECT_EQ(app->page.attribute(*app->page.find("div", "role", "alert"), "aria-live"),
              "assertive");
}

// ---- transport

TEST_F(LiveView, TransportFollowsTheFramesAndRunStopTheRunState) {
    // The places are find delay, restart or clear, capture, and run or stop. Before any frame the
    // first three are disabled and Run alone can be used.
    auto b = transport_buttons();
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(b[0].title, "Find delay: re-measure the mic delay against the reference (D)");
    EXPECT_EQ(b[1].title, "Restart the average (C)");
    EXPECT_EQ(b[3].title, "Run (Space)");
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(b[i].disabled) << i;
    EXPECT_FALSE(b[3].disabled);
    EXPECT_FALSE(b[3].toggled);
    app->click(b[3].id);
    // Run goes through the callback given in the props, whereas Stop is a queued command. Tests
    // therefore check starts for the one and the queue for the other.
    EXPECT_EQ(starts, 1);

    // The run has started and no frame has come yet: a second click stops it, it does not
    // start it again.
    set([&] { g->run.update([](auto& r) { r.running = true; }); });
    b = transport_buttons();
    EXPECT_EQ(b[3].title, "Stop (Space)");
    EXPECT_TRUE(b[3].toggled);
    EXPECT_TRUE(b[2].disabled) << "capture waits for a frame";
    app->click(b[3].id);
    EXPECT_EQ(commands(), std::vector<std::size_t>{index_of<proto::cmd::Stop>()});
    EXPECT_EQ(starts, 1);

    set([&] {
        // A running snapshot is what enables the first three buttons. With accumulating set, the
        // second one changes both its title and its command, from restarting the average to
        // ClearAccumulated.
        project::Snapshot s;
        s.running = true;
        s.accumulating = true;
        g->snapshot.set(s);
    });
    b = transport_buttons();
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(b[i].disabled) << i;
    EXPECT_EQ(b[1].title, "Clear the accumulated trace (C)");
    // Clicks all four in order: three of them queue a command, and capture calls its callback
    // instead. No engine answers, so run still says running when the last click comes and Stop is
    // sent again.
    for (const auto& button : b)
        app->click(button.id);
    EXPECT_EQ(commands(), (std::vector<std::size_t>{index_of<proto::cmd::FindDelay>(),
                                                    index_of<proto::cmd::ClearAccumulated>(),
                                                    index_of<proto::cmd::Stop>()}));
    EXPECT_EQ(captures, 1);
    EXPECT_EQ(starts, 1);

    // The run ended while the last frames still say it runs: Run/Stop reads the run state at
    // the click, not what it was drawn with.
    app->dom.in_scope(app->dom.root_scope(),
                      [] { g->run.update([](auto& r) { r.running = false; }); });
    // The button is still the one drawn as Stop, as no update followed the write. The click must
    // start a run all the same and queue no Stop.
    app->click(b[3].id);
    EXPECT_EQ(starts, 2);
    EXPECT_TRUE(commands().empty());
}

// This view has a single button, and it follows the meter's running flag where the other view's
// first three follow the snapshot. Switching back at the end must bring all four buttons back.
TEST_F(LiveView, TransportInTheLevelViewRestartsLaeq) {
    set([&] { g->engine.field(&settings::EngineSettings::view).set(settings::View::Spl); });
    auto b = transport_buttons();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].title, "Restart LAeq (C)");
    EXPECT_TRUE(b[0].disabled);
    set([&] { g->meter.update([](auto& m) { m.running = true; }); });
    b = transport_buttons();
    EXPECT_FALSE(b[0].disabled);
    app->click(b[0].id);
    EXPECT_EQ(commands(), std::vector<std::size_t>{index_of<proto::cmd::ResetMeter>()});
    set([&] { g->engine.field(&settings::EngineSettings::view).set(settings::View::Transfer); });
    EXPECT_EQ(transport_buttons().size(), 4u);
}

}  // namespace
}  // namespace kv::ui::window
