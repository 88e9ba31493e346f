// The shell's event handling on fake windows with the real edit socket and a test page on it:
// the edits pump, the page's start, crash recovery, closing, menus, links and page messages.
#include "desktop-shell/app.hpp"

#include <gtest/gtest.h>
#include <thread>

#include "desktop-shell/testing/fake_window.hpp"
#include "desktop-shell/testing/page_client.hpp"
#include "dravik/dravik.hpp"
#include "log/testing/log_capture.hpp"

namespace kv::shell {
namespace {

using namespace std::chrono_literals;
using test::AppHarness;
using test::PageClient;

// A root with two values the test changes, a page script it keeps, and its own element.
struct Controls {
    // Empty until the root's first render fills them, so a test may call set() through them only
    // after start() has led to a render. A second start() in the same test overwrites them with
    // the new root's signals.
    std::optional<dravik::Signal<int>> a, b;
    // Set before start(). When false, the root neither reads the page generation nor sends a page
    // script, which leaves rendering to wait on acknowledgements alone and provokes the warning
    // about a missing generation reader.
    bool reads_generation = true;
    // Gains an entry when the generation differs from the one last seen, not on each render, so a
    // re-render after a changed value adds nothing.
    std::vector<std::uint32_t> generations_seen;
} controls;

// Renders the two values as "a,b" in one paragraph, so a test can read from the page's html which
// changes have arrived. It takes its switches from the global because the VirtualDom is given a
// plain function.
dravik::Node counter_root() {
    if (controls.reads_generation) {
        const auto generation = use_page_generation();
        // Kept between renders and empty at first, so the first render differs even from
        // generation 0 and sends mark(0). Later renders at generation 0 send nothing; a rise to 1
        // sends mark(1) once.
        auto& seen = dravik::use_hook<std::optional<std::uint32_t>>([] { return std::nullopt; });
        if (seen != generation) {
            seen = generation;
            controls.generations_seen.push_back(generation);
            desktop_service()->run_script("mark(" + std::to_string(generation) + ")");
        }
    }
    auto a = dravik::use_signal([] { return 0; });
    auto b = dravik::use_signal([] { return 0; });
    // Hands the signals out to the test, which changes them from outside the render; reading them
    // in the text below is what ties this root to those changes.
    controls.a = a;
    controls.b = b;
    return dravik::el("p").child(
        dravik::text(std::to_string(a.read()) + "," + std::to_string(b.read())));
}

class AppTest : public ::testing::Test {
  protected:
    // The controls are global and outlive a test, so the switches, the recorded generations and
    // the previous root's signals are cleared here.
    void SetUp() override { controls = Controls{}; }

    // Builds a fresh harness around one window titled "Main", the name the expected log lines
    // contain. The other window attributes in the given config are kept. A test may call it
    // repeatedly: the old harness is destroyed, so references taken from window(), native(),
    // page_view() or the layer's callbacks must be fetched again.
    void start(Config config = {}) {
        WindowAttributes attributes = config.window();
        attributes.title = "Main";
        config.set_window(attributes);
        harness = std::make_unique<AppHarness>(std::make_unique<dravik::VirtualDom>(counter_root),
                                               std::move(config));
        // The first window of a new harness has id 1, also after a repeated start(); 0 stands for
        // no window.
        id = harness->app->window_count() ? 1 : 0;
    }
    // Dereferences the lookup without a check, so it is for tests whose window is still open.
    // After a close they ask harness->app for find_webview or window_count instead.
    WebviewInstance& window() { return *harness->app->find_webview(id); }
    test::FakePage& page_view() { return *harness->layer.pages.at(id); }
    test::FakeWindow& native() { return *harness->layer.windows.at(id); }

    // A page connects as the web view's page would.
    void connect(PageClient& client) {
        // The address and key are read at the moment of connecting, because a crash or an
        // interrupted socket changes them and values saved earlier would lead nowhere.
        ASSERT_TRUE(client.connect(window().edits->edits_url(), window().edits->server_key_text()));
    }
    // The next batch, applied and acknowledged.
    void take(PageClient& client) {
        // Applying comes before acknowledging, as in a page: the acknowledgement tells the shell
        // that the document is up to date and lets it render the next batch.
        auto batch = client.receive();
        ASSERT_TRUE(batch);
        client.apply(*batch);
        client.ack();
    }
    // True from the moment a batch is sent until the page acknowledges it.
    bool batch_waiting() { return window().edits->in_flight(); }

    std::unique_ptr<AppHarness> harness;
    WindowId id = 0;
};

// The rebuild is batch 1 and is left unacknowledged while both values change. Once it is
// acknowledged, a single render picks up 1 and 2 together, so the client ends with batches 1 and 2
// and not a third.
TEST_F(AppTest, TwoChangesMakeOneBatchAndNothingRendersWhileABatchIsUnacknowledged) {
    // Without the generation reader the root sends no script, so the acknowledgement is the one
    // thing the next render waits for.
    controls.reads_generation = false;
    start();
    harness->ipc(id, "initialize");
    PageClient client;
    connect(client);
    auto first = client.receive();  // the rebuild, not yet acknowledged
    ASSERT_TRUE(first);
    client.apply(*first);
    EXPECT_EQ(client.dom.html(), "<p>0,0</p>");

    controls.a->set(1);
    controls.b->set(2);
    harness->drain();
    const auto next = window().edits->writer().next_sequence();
    EXPECT_TRUE(batch_waiting());
    EXPECT_EQ(window().edits->writer().next_sequence(), next) << "no render while in flight";

    client.ack();
    // The acknowledgement travels over a real socket, so the loop is drained until the sequence
    // moves rather than just once.
    ASSERT_TRUE(
        harness->drain_until([&] { return window().edits->writer().next_sequence() > next; }));
    take(client);
    EXPECT_EQ(client.dom.html(), "<p>1,2</p>");
    EXPECT_EQ(client.applied, (std::vector<std::uint32_t>{1, 2})) << "both changes in one batch";
}

// Covers the other reason to hold a render back: a page script still running. The script names the
// batch it must follow, here 1 for the rebuild, and the change to 5 is rendered after
// finish_scripts() reports the script done.
TEST_F(AppTest, AScriptGoesBehindTheBatchBeforeItAndTheNextRenderWaitsForTheScript) {
    start();
    harness->ipc(id, "initialize");
    auto& view = page_view();
    // Not held back for the acknowledgement: the page holds it until the rebuild is applied.
    EXPECT_EQ(view.ran,
              std::vector<std::string>{"await window.pageBridge.afterBatch(1);\nmark(0)"});
    PageClient client;
    connect(client);
    take(client);

    // While the page runs the script, a change waits.
    controls.a->set(5);
    harness->drain();
    const auto next = window().edits->writer().next_sequence();
    // The rebuild used sequence 1, so 2 still being the next number shows that the change has not
    // been rendered.
    EXPECT_EQ(next, 2u);
    view.finish_scripts();
    ASSERT_TRUE(
        harness->drain_until([&] { return window().edits->writer().next_sequence() > next; }));
    take(client);
    EXPECT_EQ(client.dom.html(), "<p>5,0</p>");
}

// The window is created hidden whatever the config says, and the first "initialize" applies the
// configured visibility. Both settings run, each on its own harness.
TEST_F(AppTest, TheFirstPageMakesTheWindowVisibleWhenConfiguredSo) {
    for (bool configured : {true, false}) {
        Config config;
        WindowAttributes attributes;
        attributes.visible = configured;
        config.set_window(attributes);
        start(std::move(config));
        EXPECT_FALSE(native().visible()) << "always made hidden";
        harness->ipc(id, "initialize");
        EXPECT_EQ(native().visible(), configured);
        // Turned to the opposite of the configured value, so that a second "initialize" applying
        // the config again would be noticed. With true configured, the window is hidden here and
        // must stay hidden.
        native().set_visible(!configured);
        harness->ipc(id, "initialize");  // a later page leaves the visibility alone
        EXPECT_EQ(native().visible(), !configured);
    }
}

// Visibility serves as the probe: a routed "initialize" would show this window, so a window still
// hidden after a text means the text was dropped. The texts have a repeated key at the top, in
// params and inside a nested array, a stray character after the object, no params, and no method.
TEST_F(AppTest, TextsThatAreNoMessageAreDroppedWithoutALogLine) {
    kv::test::LogCapture webview_log("dravik_desktop::webview");
    kv::test::LogCapture app_log("dravik_desktop::app");
    Config config;
    WindowAttributes attributes;
    attributes.visible = true;
    config.set_window(attributes);
    start(std::move(config));
    // The raw callback takes the text as the page would post it. harness->ipc takes a method and
    // parsed params, which could not carry repeated keys or trailing characters.
    auto& post = harness->layer.callbacks.at(id).ipc;
    for (const char* text : {
             R"({"method":"initialize","params":{},"method":"initialize"})",
             R"({"method":"initialize","params":{"a":1,"a":1}})",
             R"(["initialize",{"k":[{"x":1,"x":2}]}])",
             R"({"method":"initialize","params":{}}x)",
             R"({"method":"initialize"})",
             R"({"preventDefault":false})",
         }) {
        post(text);
        harness->drain();
        EXPECT_FALSE(native().visible()) << "routed: " << text;
    }
    EXPECT_EQ(webview_log.texts(), std::vector<std::string>{});
    EXPECT_EQ(app_log.texts(), std::vector<std::string>{});
    // The same window and callback now get a well-formed message, which proves that the texts
    // above were dropped for their form and not because nothing was listening.
    post(R"({"method":"initialize","params":{}})");
    harness->drain();
    EXPECT_TRUE(native().visible()) << "a sound message is routed";
}

// The rebuild is batch 1 and reaches the first client, which then disconnects. The change to a
// becomes batch 2 with nobody there to take it, and a second client has to receive it and end at
// "1,0".
TEST_F(AppTest, BatchesQueuedBeforeThePageConnectsArriveInOrderAndANewPageSupersedesThem) {
    start();
    harness->ipc(id, "initialize");
    auto& view = page_view();
    view.finish_scripts();
    PageClient client;
    connect(client);
    take(client);
    client.drop();  // the page's connection goes; changes keep coming
    ASSERT_TRUE(harness->drain_until([&] { return !view.ran.empty(); }));
    view.finish_scripts();
    controls.a->set(1);
    // A next number of 3 means that batch 2 has been written, so the second client connects when
    // there is something waiting for it.
    ASSERT_TRUE(
        harness->drain_until([&] { return window().edits->writer().next_sequence() == 3; }));
    // The shell sees the old connection end only when it next writes to it, and turns a page
    // away while the old one is attached; the page tries again after 100 ms, and so does this.
    PageClient again;
    // The second client starts from the document that batch 1 left in the first, since the waiting
    // batch is applied on top of that.
    again.dom = client.dom;
    std::optional<std::vector<std::uint8_t>> batch;
    for (int attempt = 0; attempt < 50 && !batch; ++attempt) {
        // The first attempt goes at once and the other 49 wait 100 ms each, so the pauses add up
        // to at most 4.9 s before the test gives up.
        if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        connect(again);
        batch = again.receive();
    }
    ASSERT_TRUE(batch);
    again.apply(*batch);
    again.ack();
    EXPECT_EQ(again.dom.html(), "<p>1,0</p>");
}

// Follows one recovery through two crashes: each crash reloads the page, the time of the first
// crash is kept, and the generation rises by one when a page comes back, not at the crash. The new
// page gets the whole interface as batch 1 and then the root's script again.
TEST_F(AppTest, ACrashReloadsThePageAndTheReattachRebuildsTheInterfaceUnderANewGeneration) {
    kv::test::LogCapture log("dravik_desktop::webview");
    start();
    harness->ipc(id, "initialize");
    PageClient first;
    connect(first);
    take(first);
    // The script of generation 0 is finished before the crash, so the recovery starts with no
    // script outstanding.
    ASSERT_TRUE(harness->drain_until([&] { return !page_view().ran.empty(); }));
    page_view().finish_scripts();
    const auto old_socket = window().edits->webview_socket_id();

    harness->app->handle(LoopEvent{ShellEvent{ev::WebviewCrashed{id}}});
    ASSERT_TRUE(window().desktop->recovering_since());
    const auto since = *window().desktop->recovering_since();
    // The window moves to a new socket id, which keeps the dead page's connection apart from the
    // one the reloaded page will open.
    EXPECT_NE(window().edits->webview_socket_id(), old_socket);
    // Counts the load at creation and the reload after the crash.
    EXPECT_EQ(page_view().loads, 2);
    // While no page is there, changes render into nowhere and scripts wait.
    controls.a->set(7);
    window().desktop->run_script("late()");
    // The root renders 7 here, but no batch is left waiting for an acknowledgement that a dead
    // page could not give. The value shows up later in the rebuild.
    harness->drain();
    EXPECT_FALSE(batch_waiting());
    // A second crash before the page comes back: another reload, the first instant kept.
    harness->app->handle(LoopEvent{ShellEvent{ev::WebviewCrashed{id}}});
    EXPECT_EQ(page_view().loads, 3);
    EXPECT_EQ(*window().desktop->recovering_since(), since);
    EXPECT_EQ(window().desktop->page_generation(), 0u);

    // The list of scripts still holds mark(0) from the first page, so the wait below looks for
    // growth beyond this count.
    const auto ran_before = page_view().ran.size();
    harness->ipc(id, "initialize");
    EXPECT_FALSE(window().desktop->recovering_since());
    EXPECT_EQ(window().desktop->page_generation(), 1u) << "one rise for the one re-attach";
    PageClient fresh;
    connect(fresh);
    take(fresh);
    EXPECT_EQ(fresh.dom.html(), "<p>7,0</p>") << "the whole interface, reset first";
    ASSERT_TRUE(harness->drain_until([&] { return page_view().ran.size() > ran_before; }));
    EXPECT_EQ(page_view().ran.back(), "await window.pageBridge.afterBatch(1);\nmark(1)")
        << "the root ran its page script again, behind the rebuild";
    EXPECT_EQ(controls.generations_seen, (std::vector<std::uint32_t>{0, 1}));
    for (const auto& script : page_view().ran)
        EXPECT_NE(script, "late()") << "meant for the dead page";

    std::vector<std::string> lines = log.texts();
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "info webview recovery: 'Main' web content process died, reloading");
    EXPECT_EQ(lines[1], lines[0]);
    // The line has the measured milliseconds in its middle, which vary from run to run, so its
    // start and end are compared separately.
    EXPECT_TRUE(lines[2].starts_with("info webview recovery: 'Main' re-attached "));
    EXPECT_TRUE(lines[2].ends_with(" ms after the crash (page generation 1)"));
}

// A page that dies before its first "initialize" has no interface to restore. The crash therefore
// starts no recovery, and the page that comes afterwards counts as the first, at generation 0. The
// generation warning is logged even so, ahead of the reload.
TEST_F(AppTest, ACrashBeforeTheFirstPageOnlyReloadsAndWarnsOfAMissingGenerationReader) {
    kv::test::LogCapture log("dravik_desktop::webview");
    controls.reads_generation = false;
    start();
    // Set after start(), so the first load has already gone through and the failure meets the
    // reload after the crash.
    page_view().load_result = kv::Err{std::string("no network")};
    harness->app->handle(LoopEvent{ShellEvent{ev::WebviewCrashed{id}}});
    EXPECT_FALSE(window().desktop->recovering_since()) << "no interface rendered yet";
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  "warning webview recovery: 'Main' root never called use_page_generation(); its "
                  "page JS won't re-run",
                  "info webview recovery: 'Main' web content process died, reloading",
                  "error webview recovery: 'Main' reload failed: no network"}));
    harness->ipc(id, "initialize");
    EXPECT_EQ(window().desktop->page_generation(), 0u);
    PageClient client;
    connect(client);
    take(client);
    EXPECT_EQ(client.dom.html(), "<p>0,0</p>");
}

// Interrupting the accept makes the edit socket take a new address, and the shell then tells the
// live page to connect there by running connectEdits in it.
TEST_F(AppTest, TheSocketsNewAddressReachesThePage) {
    start();
    harness->ipc(id, "initialize");
    page_view().finish_scripts();
    harness->shared->edit_socket->interrupt_accept();
    ASSERT_TRUE(harness->drain_until([&] {
        for (const auto& s : page_view().ran)
            if (s.starts_with("window.pageBridge.connectEdits(")) return true;
        return false;
    }));
    // Built after the wait, when the window already gives the new address; built earlier it would
    // hold the old one.
    const std::string expected = "window.pageBridge.connectEdits(\"" + window().edits->edits_url() +
                                 "\", \"" + window().edits->server_key_text() + "\");";
    EXPECT_EQ(page_view().ran.back(), expected);
}

// A close request asks the handler first, and a false answer keeps the window whatever the
// behaviour. After a true answer, Hide keeps the window but makes it invisible, while Close
// removes it and ends the loop if the exit rule is on.
TEST_F(AppTest, CloseRequestsFollowTheHandlerTheBehaviourAndTheExitRule) {
    struct Case {
        const char* what;
        bool handler_answer;
        CloseBehaviour behaviour;
        bool exit_on_last;
        // Visibility is compared just for kept windows, since a closed one has no native window
        // left to ask.
        bool window_kept, visible, exits;
    };
    const Case cases[] = {
        {"the handler says no", false, CloseBehaviour::Close, true, true, true, false},
        {"hide", true, CloseBehaviour::Hide, true, true, false, false},
        {"close the last window", true, CloseBehaviour::Close, true, false, false, true},
        {"close without the exit rule", true, CloseBehaviour::Close, false, false, false, false},
    };
    for (const auto& c : cases) {
        Config config;
        config.close_behaviour = c.behaviour;
        config.exit_on_last_window_close = c.exit_on_last;
        start(std::move(config));
        harness->ipc(id, "initialize");
        // Shown explicitly, so that the Hide case has a visible window to hide and the refused
        // case can prove it was left alone.
        native().set_visible(true);
        window().desktop->set_close_request_handler([&] { return c.handler_answer; });
        harness->app->handle(LoopEvent{WindowEvent{id, WindowEvent::Kind::CloseRequested}});
        EXPECT_EQ(harness->app->find_webview(id) != nullptr, c.window_kept) << c.what;
        if (c.window_kept) {
            EXPECT_EQ(native().visible(), c.visible) << c.what;
        }
        EXPECT_EQ(harness->app->control_flow() == ControlFlow::Exit, c.exits) << c.what;
    }
    // Closing without asking, a destroyed window, and ids that name no window.
    for (auto event : {LoopEvent{ShellEvent{ev::CloseWindow{1}}},
                       LoopEvent{WindowEvent{1, WindowEvent::Kind::Destroyed}}}) {
        // The events were built with the literal id 1 before this start(), which works because the
        // first window of a fresh harness has that id.
        start();
        // This handler would refuse, yet both events still remove the window: a close ordered by
        // the program and a window already destroyed are not put to it.
        window().desktop->set_close_request_handler([] { return false; });
        // An id that names no window must neither close the real one nor trigger the exit rule.
        harness->app->handle(LoopEvent{ShellEvent{ev::CloseWindow{99}}});
        EXPECT_EQ(harness->app->control_flow(), ControlFlow::Wait);
        harness->app->handle(event);
        EXPECT_EQ(harness->app->window_count(), 0u);
        EXPECT_EQ(harness->app->control_flow(), ControlFlow::Exit);
    }
    start();
    harness->app->handle(LoopEvent{ShellEvent{ev::Shutdown{}}});
    EXPECT_EQ(harness->app->control_flow(), ControlFlow::Exit) << "a shutdown with windows open";
    EXPECT_EQ(harness->app->exit_code(), 0);
}

// The two built-in menu commands toggle state, tray events bring the window forward on a left
// click alone, and a hot key passes its state to the callback registered under its id.
TEST_F(AppTest, MenuCommandsTrayClicksAndHotKeys) {
    start();
    auto menu = [&](const char* item) {
        harness->app->handle(LoopEvent{ShellEvent{ev::MenuEvent{item}}});
    };
    for (int i = 0; i < 3; ++i)
        menu("dravik-toggle-dev-tools");
    EXPECT_EQ(page_view().devtools, 2) << "opened on the first and third press";
    menu("dravik-float-top");
    menu("dravik-float-top");
    menu("something-else");
    // The window counts as on top to begin with, so the first toggle turns it off and the second
    // on again. The unknown item adds no call.
    EXPECT_EQ(native().on_top_calls, (std::vector<bool>{false, true}));

    using Tray = ev::TrayIconEvent;
    for (auto event : {Tray{Tray::Kind::Click, MouseButton::Right}, Tray{Tray::Kind::Enter},
                       Tray{Tray::Kind::DoubleClick}})
        harness->app->handle(LoopEvent{ShellEvent{event}});
    EXPECT_EQ(native().presented, 0);
    harness->app->handle(LoopEvent{ShellEvent{Tray{Tray::Kind::Click, MouseButton::Left}}});
    EXPECT_EQ(native().presented, 1);

    std::vector<HotKeyState> pressed;
    // Registered under 9, the id the event carries, and the callback gets the release as well as
    // it would a press.
    harness->shared->hotkeys.add(9, [&](HotKeyState s) { pressed.push_back(s); });
    harness->app->handle(LoopEvent{ShellEvent{ev::GlobalHotKey{9, HotKeyState::Released}}});
    EXPECT_EQ(pressed, std::vector<HotKeyState>{HotKeyState::Released});

    Config no_tray;
    no_tray.show_windows_on_tray_click = false;
    // The new harness has a new fake window, so its count of presentations starts at 0 again.
    start(std::move(no_tray));
    harness->app->handle(LoopEvent{ShellEvent{Tray{Tray::Kind::Click, MouseButton::Left}}});
    EXPECT_EQ(native().presented, 0);
}

// Messages with an unusable shape are ignored silently, while a proper link with a refused scheme
// is logged as a warning and a failed launch as an error.
TEST_F(AppTest, PageMessagesOpenWebLinksAndReportErrors) {
    kv::test::LogCapture app_log("dravik_desktop::app");
    kv::test::LogCapture launch_log("dravik_desktop::launch");
    start();
    // A number for href, no href, and an array instead of an object: none gives an address to
    // open.
    for (const char* params : {R"({"href":5})", R"({})", R"(["https://example.org"])"})
        harness->ipc(id, "browser_open", Json::parse(params));
    harness->ipc(id, "somethingelse", Json::parse(R"({"href":"https://example.org"})"));
    EXPECT_TRUE(harness->opened.empty());
    EXPECT_TRUE(app_log.lines().empty());

    harness->ipc(id, "browser_open", Json{{"href", "https://example.org/a"}});
    harness->ipc(id, "browser_open", Json{{"href", "file:///etc/passwd"}});
    // Makes the next open fail. The harness still records the address, which is why the mailto
    // link appears in the opened list and also causes the error line.
    harness->open_result = kv::Err{std::string("xdg-open: No such file or directory")};
    harness->ipc(id, "browser_open", Json{{"href", "mailto:x@example.org"}});
    EXPECT_EQ(harness->opened,
              (std::vector<std::string>{"https://example.org/a", "mailto:x@example.org"}));
    EXPECT_EQ(app_log.texts(),
              (std::vector<std::string>{
                  "warning refused to open a link that is not http, https or mailto: "
                  "file:///etc/passwd",
                  "error Failed to open URL: xdg-open: No such file or directory"}));

    // The params are logged as JSON with the keys in alphabetical order, so "at" comes before
    // "msg" although the page sent them the other way round. An array is logged just as readily.
    harness->ipc(id, "js_error", Json::parse(R"({"msg":"x \"y\"","at":"a.js:1:2","repeat":1})"));
    harness->ipc(id, "js_error", Json::parse("[1, 2]"));
    EXPECT_EQ(
        launch_log.texts(),
        (std::vector<std::string>{
            R"(warning javascript error in a window error={"at":"a.js:1:2","msg":"x \"y\"","repeat":1})",
            "warning javascript error in a window error=[1,2]"}));
}

// Without a rule, every address tried here is refused as a navigation: the https one is handed to
// the browser instead, the other two are logged. With a rule, its answer alone decides, and a
// refused https address is not opened.
TEST_F(AppTest, NavigationsAreRefusedUnlessTheRuleAllowsThemAndLinksGoToTheBrowser) {
    kv::test::LogCapture log("dravik_desktop::webview");
    start();
    auto& callbacks = harness->layer.callbacks.at(id);
    EXPECT_FALSE(callbacks.navigation("dravik://index.html/"));
    EXPECT_FALSE(callbacks.navigation("https://example.org/"));
    EXPECT_FALSE(callbacks.navigation("javascript:alert(1)"));
    callbacks.new_window("https://example.org/new");
    EXPECT_EQ(harness->opened,
              (std::vector<std::string>{"https://example.org/", "https://example.org/new"}));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "warning refused a navigation of the page to dravik://index.html/",
                               "warning refused a navigation of the page to javascript:alert(1)"}));

    Config ruled;
    std::vector<std::string> asked;
    ruled.navigation_rule = [&](std::string_view address) {
        // Copied into a string, because the view need not outlive the call.
        asked.emplace_back(address);
        return address.starts_with("https://allowed.");
    };
    start(std::move(ruled));
    auto& rule = harness->layer.callbacks.at(id).navigation;
    EXPECT_TRUE(rule("https://allowed.example/"));
    EXPECT_FALSE(rule("https://other.example/"));
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_TRUE(harness->opened.empty()) << "the rule decides, nothing is opened";
}

TEST_F(AppTest, TheSchemeServesTheIndexAndNamedHandlers) {
    start();
    auto& serve = harness->layer.callbacks.at(id).serve;
    auto request = [&](std::string path) {
        // Shared with the responder, which may be kept or moved by a handler. The answer is read
        // as soon as serve returns, so a handler tested this way must respond before returning, or
        // the result is an empty Response.
        auto answer = std::make_shared<std::optional<Response>>();
        serve(Request{"GET", "dravik://index.html" + path, path, {}, {}},
              Responder([answer](Response r) { *answer = std::move(r); }));
        return answer->value_or(Response{});
    };
    auto body = [](const Response& r) { return std::string(r.body.begin(), r.body.end()); };

    const auto index = request("/");
    EXPECT_EQ(index.status, 200u);
    EXPECT_EQ(index.headers.front(), (Header{"Content-Type", "text/html"}));
    // The address is looked for in the quoted form that script_string gives, as it stands in the
    // page's script.
    EXPECT_NE(body(index).find(script_string(window().edits->edits_url())), std::string::npos);
    EXPECT_NE(body(index).find("new window.ShellBridge(\"dravik://index.html/\", true)"),
              std::string::npos)
        << "the first window's page is headless";

    EXPECT_EQ(request("/__file_dialog").status, 404u) << "no file chooser in this shell";

    const auto handler = window().desktop->register_asset_handler(
        "icons", [](const Request& r, Responder out) { out.respond(Response::text(200, r.path)); });
    // The first part of the path picks the handler, and the request it gets still has the full
    // path, "/icons/a.svg" and not "/a.svg".
    EXPECT_EQ(body(request("/icons/a.svg")), "/icons/a.svg");
    window().desktop->remove_asset_handler(handler);
    EXPECT_EQ(request("/icons/a.svg").status, 404u);
    // A handler that keeps its responder and lets it go answers 500, not never.
    window().desktop->register_asset_handler("lost", [](const Request&, Responder) {});
    EXPECT_EQ(request("/lost/x").status, 500u);
}

// The request travels in two parts: the root, config and reply end wait in the shared queue, and
// the event, which carries no data, tells the app to take them from there.
TEST_F(AppTest, ANewWindowIsMadeForARequestAndItsServiceIsSentBack) {
    start();
    auto [reply, answer] = dravik::oneshot<std::shared_ptr<DesktopService>>();
    Config second;
    WindowAttributes attributes;
    attributes.title = "Second";
    second.set_window(attributes);
    harness->shared->pending_windows.push_back(
        {std::make_unique<dravik::VirtualDom>(counter_root), std::move(second), std::move(reply)});
    harness->app->handle(LoopEvent{ShellEvent{ev::NewWindow{}}});
    EXPECT_EQ(harness->app->window_count(), 2u);
    // Handling the event creates the window and replies before it returns, so one try without
    // draining the loop is enough.
    auto got = answer.try_recv();
    // Checks in turn that the receive succeeded, that a value had arrived, and that the service
    // pointer in it is not null, before the lines below go through all three.
    ASSERT_TRUE(got && *got && **got);
    EXPECT_EQ((**got)->title(), "Second");
    EXPECT_NE((**got)->window_id(), id);
    EXPECT_TRUE(harness->shared->pending_windows.empty());
}

}  // namespace
}  // namespace kv::shell
