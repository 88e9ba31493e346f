// The Export card's actions on the framework's test page: the Compass file through a stand-in
// save dialog, resends and prompted sends through a stand-in pool and a scripted console.
#include "ui/panels/exports.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_app.hpp"
#include "export/compass_strip.hpp"
#include "export/wing_send.hpp"
#include "ui/panels/strip_text.hpp"
#include "util/files.hpp"
#include "util/testing/scratch.hpp"

namespace kv::ui::panels {
namespace {

using namespace std::chrono_literals;
using project::Band;
using project::BandKind;
using project::Parts;
using project::Route;
using project::Source;
using project::WingDest;

// The save dialog: remembers each request and the answer it waits for.
class FakeChooser : public SaveFileChooser {
  public:
    // Keeps the callback instead of calling it, so a test decides when the user answers and can
    // change the page while the dialog is open.
    void choose(const SaveRequest& request,
                std::function<void(std::optional<std::filesystem::path>)> done) override {
        requests.push_back(request);
        answers.push_back(std::move(done));
    }
    std::vector<SaveRequest> requests;
    std::deque<std::function<void(std::optional<std::filesystem::path>)>> answers;
};

// The pool for blocking work, run by the test on its own thread.
struct FakePool {
    BlockingPool pool() {
        return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
    }
    void run_all() {
        while (!jobs.empty()) {
            // The job is taken out of the queue before it runs, so it can queue another, which the
            // loop then runs as well.
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job();
        }
    }
    std::deque<std::function<void()>> jobs;
};

struct Sent {
    std::string address;
    std::string text;
    bool operator==(const Sent&) const = default;
};

// A console that answers the texts it knows and stays silent otherwise. Thread-safe enough for
// one exchange at a time.
struct FakeConsole {
    exports::Exchange exchange() {
        return [this](std::string_view address, std::string_view text) -> Result<std::string> {
            // Recorded before the lookup, so sent also holds the texts that got no reply.
            sent.push_back({std::string(address), std::string(text)});
            if (auto it = replies.find(std::string(text)); it != replies.end()) return it->second;
            return Err("no reply from " + std::string(address));
        };
    }
    std::map<std::string, Result<std::string>> replies;
    std::vector<Sent> sent;
};

// What the test's "Wing" button hands wing_send_prompted.
struct Prompted {
    std::string plan_text;
    std::string target;
    // Goes straight behind the reply in the notice and brings its own separator, as in ", first 6
    // of 7 peaks"; empty when there are no notes.
    std::string suffix;
};

// What one case needs. root and the button handlers reach it through g_world, and the functions
// made by pool and console keep pointers into it, so it has to stay at one address while an app
// runs.
struct World {
    std::shared_ptr<FakeChooser> chooser = std::make_shared<FakeChooser>();
    FakePool pool;
    FakeConsole console;
    // Read in the first render, so a test sets it before start().
    std::optional<ConsoleAccess> access;  // none: the fake pool and console
    Prompted prompted;
    std::optional<link::FramesReceiver> frames;
    std::optional<ExportContext> ctx;
    std::optional<dravik::Signal<bool>> card_shown;
};
World* g_world = nullptr;

// The Export card's buttons; its tasks go when it leaves the tree.
dravik::Node card() {
    const ExportContext ctx = *g_world->ctx;
    auto button = [](std::string label, std::function<void()> press) {
        return dravik::el("button")
            .on("click", [press = std::move(press)](dravik::Event&) { press(); })
            .child(dravik::text(std::move(label)));
    };
    return dravik::el("div")
        .child(button("Text", [ctx] { export_strips(ctx); }))
        .child(button("Galileo file", [ctx] { write_compass_settings(ctx); }))
        .child(button("Send all", [ctx] { resend_wing_routes(ctx); }))
        .child(button("Wing", [ctx] {
            const Prompted& p = g_world->prompted;
            // Spawned by the card itself, so this task belongs to the card, while the three
            // actions above start work that the tests expect to outlive it.
            dravik::spawn(wing_send_prompted(ctx.console, "127.0.0.1", p.plan_text, p.target,
                                             p.suffix, ctx.notice, ctx.dialog));
        }));
}

dravik::Node root() {
    World& w = *g_world;
    link::EngineLink link = link::init_link_state(nullptr, link::status::Connecting{}, *w.frames);
    auto selected = dravik::use_signal([] { return std::string("Main"); });
    auto zone = dravik::use_signal([] { return std::optional<std::size_t>(); });
    auto store = dravik::use_store([] {
        settings::Settings s;
        s.wing_ip = "127.0.0.1";
        return s;
    });
    // The start text lets a test tell an untouched notice from one that was set, even from one set
    // to an empty text.
    auto notice = dravik::use_signal([] { return std::string("before"); });
    auto shown = dravik::use_signal([] { return true; });
    const state::DialogState dialog{
        dravik::use_signal_value(std::optional<state::DialogKind>()),
        dravik::use_signal(
            [] { return std::optional<dravik::OneshotSender<state::DialogAnswer>>(); }),
    };
    // The hooks above run in every render and in the same order; just this block is for the first
    // one. The test thus holds the very signals the actions write to, and a fresh World gets new
    // ones with its new app.
    if (!w.ctx) {
        ConsoleAccess access =
            w.access ? *w.access : ConsoleAccess{w.pool.pool(), w.console.exchange()};
        w.ctx = ExportContext{
            strip_context(link, selected, zone), store, notice, w.chooser, access, dialog};
        w.card_shown = shown;
    }
    // With shown off the card leaves the tree, while root and its signals stay, so a late notice
    // can still be read.
    if (!shown.read()) return dravik::placeholder();
    return dravik::component(card, "card");
}

class ExportActions : public ::testing::Test {
  protected:
    ExportActions() {
        auto [in, out] = dravik::watch<proto::Frames>(proto::Frames{});
        frames_in.emplace(std::move(in));
        world.frames = std::move(out);
        g_world = &world;
    }
    ~ExportActions() override {
        // The app goes first, as root and card read g_world.
        app.reset();
        g_world = nullptr;
    }

    // A new world for the next case of a table.
    void fresh() {
        app.reset();
        // The assignment keeps the address of world, so g_world stays right. The app must be gone
        // before it, since its tasks can still point into the old pool and console. The new world
        // has no frames, which root reads without a check, hence the new subscription.
        world = World{};
        world.frames.emplace(frames_in->subscribe());
    }
    void start() { app = std::make_unique<dravik::test::TestApp>(root); }
    const ExportContext& ctx() { return *world.ctx; }
    void press(std::string_view label) { app->click(app->element("button", label)); }
    std::string notice() { return ctx().notice.peek(); }
    std::optional<state::DialogKind> dialog() { return ctx().dialog->dialog.peek(); }
    void set_design(std::vector<Source> strips) {
        std::vector<std::string> names;
        for (const Source& s : strips)
            names.push_back(s.name);
        // Sets the names and the strips together, so the two lists agree; names is filled before
        // strips is moved away.
        ctx().strips.sources.set(names);
        ctx().strips.design.set(std::move(strips));
        app->update();
    }
    void drop_card() {
        world.card_shown->set(false);
        app->update();
    }
    // Runs the jobs handed to the pool, then the tasks they woke, until no job is left.
    void run_pool() {
        // Each exchange's result wakes a task that may queue the next one, so the jobs and the
        // updates take turns. A single pass would leave Send all after its first exchange.
        while (!world.pool.jobs.empty()) {
            world.pool.run_all();
            app->update();
        }
    }

    World world;
    std::optional<dravik::WatchSender<proto::Frames>> frames_in;
    std::unique_ptr<dravik::test::TestApp> app;
    // fresh() does not replace this directory, so files of one case are still there in the next.
    test::ScratchDir dir;
};

// A strip whose file carries a note: one shelf band beside a peak.
Source main_strip() {
    // Of this strip the Compass file can take the peak at 1000 Hz but not the shelf at 100 Hz,
    // which gives the note of one skipped band. The zone adds a peak at 4000 Hz.
    Source s = Source::named("Main");
    s.bands = {Band{1000.0f, -3.0f, 2.0f, true, BandKind::Peak},
               Band{100.0f, 2.0f, 0.7071f, true, BandKind::LowShelf}};
    project::Zone row;
    row.position = "Row 12";
    row.bands = {Band{4000.0f, 1.5f, 1.0f, true, BandKind::Peak}};
    s.zones = {row};
    return s;
}

std::string file_bytes(const std::filesystem::path& path) {
    auto read = read_regular_file(path, 1 << 20);
    if (!read) return "unreadable: " + read.error().message;
    return *read;
}

TEST_F(ExportActions, GalileoFileSavesTheStripAsPressedWhereTheUserChose) {
    start();
    set_design({main_strip(), Source::named("Sub")});
    // Index 0 is Row 12, the zone the file is built with and the one that ends up in the proposed
    // name, Main Row 12.
    ctx().strips.zone_selection.set(std::size_t{0});
    app->update();
    const Parts parts = ctx().settings.peek().wing_parts;
    const auto expected = exports::compass_file_for(main_strip(), "Row 12", parts);
    ASSERT_TRUE(expected);

    press("Galileo file");
    // Edits after the press change nothing in the file.
    Source edited = main_strip();
    // The pressed strip had -3 dB here. The bytes compared below were built from that one, so a
    // file made from the edited design would differ.
    edited.bands[0].gain_db = 6.0f;
    set_design({edited, Source::named("Sub")});
    // Stops 1 ms short of the pause: 149 ms must not open the dialog, and 1 ms more must.
    app->advance(149ms);
    EXPECT_TRUE(world.chooser->requests.empty()) << "the dialog waits 150 ms";
    app->advance(1ms);
    ASSERT_EQ(world.chooser->requests.size(), 1u);
    EXPECT_EQ(world.chooser->requests[0],
              (SaveRequest{"Save Compass setting file", "Main Row 12.galileoOutputEqualization",
                           SaveFilter{"Compass Settings", {"galileoOutputEqualization"}}}));
    EXPECT_EQ(notice(), "before");

    // An existing file is replaced whole, with no temporary left beside it.
    const std::filesystem::path path = dir / "mains.galileoOutputEqualization";
    // The old file holds 5000 bytes of x; any rest of them would break the comparison of the bytes
    // below.
    ASSERT_TRUE(write_atomic(path, std::string(5000, 'x')));
    world.chooser->answers.front()(path);
    app->update();
    EXPECT_EQ(file_bytes(path), expected->bytes);
    EXPECT_EQ(notice(), "Saved " + path.string() + ", 1 shelf band(s) skipped (peaks only there)");
    // What the file left out is easy to miss in the status line: a notice says it too.
    EXPECT_EQ(dialog(),
              state::DialogKind(state::dialog::Notice{
                  "Galileo file", "<p>Saved " + path.string() +
                                      ".</p><p>Left out of the strip:</p><ul><li>1 "
                                      "shelf band(s) skipped (peaks only there)</li></ul>"}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(ExportActions, GalileoFileOutcomesThatSaveNothing) {
    // A plain file where the chosen path needs a folder, so the save fails whatever rights the
    // test runs with.
    const std::filesystem::path blocker = dir / "plain-file";
    struct Case {
        std::string what;
        std::optional<std::filesystem::path> answer;
        std::string notice;
    };
    const std::vector<Case> cases = {
        {"cancelled", std::nullopt, "before"},
        {"a folder that is a file", blocker / "out.galileoOutputEqualization",
         "Save failed: Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        start();
        ASSERT_TRUE(write_atomic(blocker, "kept"));
        set_design({main_strip()});
        press("Galileo file");
        app->advance(150ms);
        ASSERT_EQ(world.chooser->answers.size(), 1u);
        world.chooser->answers.front()(c.answer);
        app->update();
        EXPECT_EQ(notice(), c.notice);
        EXPECT_EQ(file_bytes(blocker), "kept");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    }
}

TEST_F(ExportActions, AFileThatCannotBeBuiltShowsItsErrorAndNoDialog) {
    start();
    Source broken = Source::named("Main");
    broken.bands = {
        Band{std::numeric_limits<float>::quiet_NaN(), 0.0f, 1.0f, true, BandKind::Peak}};
    set_design({broken});
    press("Galileo file");
    // The NaN is found while the file is built, before a dialog opens. Waiting a whole second, far
    // beyond the pause of 150 ms, shows that the dialog is not merely late.
    app->advance(1s);
    EXPECT_TRUE(world.chooser->requests.empty());
    EXPECT_EQ(notice(),
              "Compass file: bad value 'NaN' for "
              "galileo.outputSection.outputChannel_1.equalization.parametric.band_1.frequency");
}

TEST_F(ExportActions, ASaveOutlivesItsCardAndEndsWithTheWindow) {
    struct Case {
        std::string button;
        std::string notice;  // how the notice of a written file starts
    };
    for (const Case& c : {Case{"Galileo file", "Saved "}, Case{"Text", "Exported to "}}) {
        SCOPED_TRACE(c.button);
        // The card goes (another tab, another view) while the dialog is open: the file is
        // written all the same.
        fresh();
        start();
        set_design({main_strip()});
        press(c.button);
        app->advance(150ms);
        ASSERT_EQ(world.chooser->answers.size(), 1u);
        drop_card();
        const std::filesystem::path path = dir / ("late " + c.button);
        world.chooser->answers.front()(path);
        app->update();
        EXPECT_TRUE(std::filesystem::exists(path));
        // Just the start is compared, since the notice goes on with the skipped band for the
        // Galileo file. rfind with position 0 finds the text at the start or not at all.
        EXPECT_EQ(notice().rfind(c.notice + path.string(), 0), 0u) << notice();

        // The window goes: nothing is written.
        fresh();
        start();
        set_design({main_strip()});
        press(c.button);
        app->advance(150ms);
        ASSERT_EQ(world.chooser->answers.size(), 1u);
        // Taken out before the app goes, so the dialog can still answer a window that is closed.
        // That late call has to return without writing the file.
        auto answer = std::move(world.chooser->answers.front());
        app.reset();
        const std::filesystem::path closed = dir / ("closed " + c.button);
        answer(closed);
        EXPECT_FALSE(std::filesystem::exists(closed));
    }
}

Route route(std::string target, Parts parts) {
    return Route{"", parts, WingDest{std::move(target)}};
}

// The last flag is polarity. A route with this one part gives a single text, such as
// /ch.1.in.set.inv=1, where the value is the strip's invert.
const Parts kPolarity{false, false, false, false, false, false, true};
const Parts kNothing{false, false, false, false, false, false, false};

// Three routes: ch 1 answered, bus 2 with nothing to send, mtx 1 ignored by the console.
std::vector<Source> three_routes() {
    Source a = Source::named("Main");
    a.invert = true;
    a.routes = {route("ch 1", kPolarity), route("bus 2", kNothing)};
    Source b = Source::named("Sub");
    b.routes = {route("mtx 1", kPolarity)};
    // Fill has no routes and sits between the two that do, so it must leave no trace in the
    // summary.
    return {a, Source::named("Fill"), b};
}

TEST_F(ExportActions, ResendSendsEveryRouteInOrderAndShowsOneSummary) {
    start();
    set_design(three_routes());
    world.console.replies.insert_or_assign("/ch.1.in.set.inv=1", std::string("OK"));

    press("Send all");
    // Edits after the press change nothing that is sent.
    ctx().settings.field(&settings::Settings::wing_ip).set("10.0.0.9");
    std::vector<Source> edited = three_routes();
    // Each edit flips a value: sent from the edited strips, ch 1 would get 0 and mtx 1 would get
    // 1, and both at 10.0.0.9.
    edited[0].invert = false;
    edited[2].invert = true;
    set_design(edited);

    // One exchange at a time: the next waits for the one before.
    ASSERT_EQ(world.pool.jobs.size(), 1u);
    run_pool();
    EXPECT_EQ(world.console.sent, (std::vector<Sent>{{"127.0.0.1", "/ch.1.in.set.inv=1"},
                                                     {"127.0.0.1", "/mtx.1.in.set.inv=0"}}));
    EXPECT_EQ(notice(),
              "Wing ch 1: OK, bus 2: nothing selected to send, mtx 1: no reply from "
              "127.0.0.1");
}

// Send all shows what the console could not take as the prompted send does: an answered route's
// line carries its plan's notes, and one notice lists them under their routes. A route that got
// no reply shows its error alone; a note with a comma in it stays one line of the notice.
TEST_F(ExportActions, ResendShowsWhatTheAnsweredRoutesLeftOut) {
    Parts hp = kNothing;
    hp.hp = true;
    Source main = Source::named("Main");
    main.hp.on = true;
    main.routes = {route("ch 1", hp), route("ch 2", hp)};
    Source sub = Source::named("Sub");
    sub.routes = {route("bus 2", kPolarity)};
    const std::vector<Source> strips = {main, sub};
    // The expected note is taken from the plan itself, so the test holds to how it is shown and
    // not to its wording. The checks after it make sure of the case: ch 1 has one note with a
    // comma in it, and bus 2 has none.
    const auto plans = exports::wing_route_plans(strips);
    ASSERT_EQ(plans.size(), 3u);
    ASSERT_TRUE(plans[0].plan);
    const std::vector<std::string> notes = plans[0].plan->notes;
    ASSERT_EQ(notes.size(), 1u);
    ASSERT_NE(notes[0].find(", "), std::string::npos) << notes[0];
    ASSERT_TRUE(plans[2].plan && plans[2].plan->notes.empty());
    world.access =
        ConsoleAccess{world.pool.pool(),
                      [](std::string_view address, std::string_view text) -> Result<std::string> {
                          // ch 2 has the same part as ch 1 but gets no reply, so its note must
                          // appear neither in the summary nor in the dialog.
                          if (text.starts_with("/ch.2"))
                              return Err("no reply from " + std::string(address));
                          return std::string("OK");
                      }};
    start();
    set_design(strips);

    press("Send all");
    run_pool();
    EXPECT_EQ(notice(),
              "Wing ch 1: OK, " + notes[0] + ", ch 2: no reply from 127.0.0.1, bus 2: OK");
    EXPECT_EQ(dialog(), state::DialogKind(state::dialog::Notice{
                            "Wing",
                            "<p>Sent to ch 1, bus 2.</p><p>Left out of the strips:</p>"
                            "<ul><li>ch 1: " +
                                notes[0] + "</li></ul>"}));

    // Nothing left out: the summary alone.
    fresh();
    // fresh() has dropped the console set above, so it is set again before start().
    world.access = ConsoleAccess{world.pool.pool(), [](std::string_view, std::string_view) {
                                     return Result<std::string>(std::string("OK"));
                                 }};
    start();
    set_design({sub});
    press("Send all");
    run_pool();
    EXPECT_EQ(notice(), "Wing bus 2: OK");
    EXPECT_EQ(dialog(), std::nullopt);
}

TEST_F(ExportActions, ResendWithoutRoutesShowsTheBareWord) {
    start();
    set_design({Source::named("Main")});
    press("Send all");
    // Without a route no job is queued and the summary is empty: the word and its space remain.
    EXPECT_TRUE(world.pool.jobs.empty());
    EXPECT_EQ(notice(), "Wing ");
}

TEST_F(ExportActions, AResendOutlivesItsCardButNotTheWindow) {
    start();
    set_design(three_routes());
    press("Send all");
    // The job has run, but the task sees its result in the next update(). It then passes over bus
    // 2, which has nothing to send, and queues mtx 1, so one job is waiting again.
    world.pool.run_all();  // ch 1 is sent
    app->update();         // the task has handed mtx 1 to the pool
    ASSERT_EQ(world.pool.jobs.size(), 1u);
    drop_card();
    run_pool();
    EXPECT_EQ(world.console.sent.size(), 2u) << "every route, whatever the card does";
    EXPECT_EQ(notice().rfind("Wing ch 1: ", 0), 0u) << notice();

    fresh();
    start();
    set_design(three_routes());
    press("Send all");
    world.pool.run_all();
    app->update();
    ASSERT_EQ(world.pool.jobs.size(), 1u);
    app.reset();
    // The mtx 1 job was queued before the window went and still runs here. It has to skip the
    // exchange by itself, so the count stays at the one text for ch 1.
    world.pool.run_all();
    EXPECT_EQ(world.console.sent.size(), 1u) << "a closed window sends nothing more";
}

TEST_F(ExportActions, PromptedSendShowsTheReplyWithItsNotesOrTheFailure) {
    struct Case {
        std::string what;
        std::function<Result<std::string>()> console;
        std::string notice;
        bool left_out_notice;  // a sent strip's notes open a notice too
    };
    // An error result is shown with its own text, while an exception from the exchange is caught
    // and gives a fixed one. An empty reply still counts as sent, so its notes are shown too.
    const std::vector<Case> cases = {
        {"reply", [] { return Result<std::string>(std::string("OK")); },
         "Wing bus 1: OK, first 6 of 7 peaks", true},
        {"only NULs", [] { return Result<std::string>(std::string()); },
         "Wing bus 1: , first 6 of 7 peaks", true},
        {"silence", [] { return Result<std::string>(Err("no reply from 127.0.0.1")); },
         "Wing send failed: no reply from 127.0.0.1", false},
        {"a broken exchange",
         []() -> Result<std::string> { throw std::runtime_error("broken on purpose"); },
         "Wing send failed: the send stopped unexpectedly", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        std::vector<Sent> sent;
        world.access =
            ConsoleAccess{world.pool.pool(), [&](std::string_view address, std::string_view text) {
                              sent.push_back({std::string(address), std::string(text)});
                              return c.console();
                          }};
        // The suffix begins with a comma and a space for the notice; the dialog lists the note
        // without them.
        world.prompted = {"/bus.1.eq.on=1", "bus 1", ", first 6 of 7 peaks"};
        start();
        press("Wing");
        EXPECT_EQ(notice(), "before");
        run_pool();
        EXPECT_EQ(sent, (std::vector<Sent>{{"127.0.0.1", "/bus.1.eq.on=1"}}));
        EXPECT_EQ(notice(), c.notice);
        if (c.left_out_notice)
            EXPECT_EQ(dialog(), state::DialogKind(state::dialog::Notice{
                                    "Wing bus 1",
                                    "<p>Sent to bus 1.</p><p>Left out of the "
                                    "strip:</p><ul><li>first 6 of 7 peaks</li></ul>"}));
        else
            EXPECT_EQ(dialog(), std::nullopt);
    }
}

TEST_F(ExportActions, PromptedSendOnARealPoolWakesTheWindowTask) {
    boost::asio::thread_pool pool(2);
    std::thread::id interface = std::this_thread::get_id();
    std::thread::id exchanged_on;
    world.access = ConsoleAccess{blocking_pool(pool),
                                 [&](std::string_view, std::string_view) -> Result<std::string> {
                                     // The thread is noted here and compared at the end, to show
                                     // that the exchange did not run on the interface thread.
                                     exchanged_on = std::this_thread::get_id();
                                     return std::string("OK");
                                 }};
    world.prompted = {"/ch.1.in.set.inv=1", "ch 1", ""};
    start();
    press("Wing");
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    // update() runs the task on this thread once the pool has woken it. After 10 s the loop gives
    // up, and the check of the notice fails instead of the test hanging.
    while (notice() == "before" && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
        app->update();
    }
    EXPECT_EQ(notice(), "Wing ch 1: OK");
    EXPECT_NE(exchanged_on, interface);
    // Waits for the workers, which may still use the locals above, before those go.
    pool.join();
}

}  // namespace
}  // namespace kv::ui::panels
