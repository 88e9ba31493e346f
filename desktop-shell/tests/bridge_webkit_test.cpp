// The page's roads back to the interface on a real display with WebKitGTK: clicks as GDK
// events, prevented defaults, IPC events, queries with their errors, element handles, file
// inputs through a fake chooser and through GTK's own dialog, files dragged from another program,
// queries across a killed web content process, and a screenshot that changes where the count
// changed.
#include <cairo.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "desktop-shell/file_dialog.hpp"
#include "desktop-shell/gtk_window.hpp"
#include "desktop-shell/query.hpp"
#include "desktop-shell/testing/beside.hpp"
#include "desktop-shell/testing/shell_fixture.hpp"
#include "desktop-shell/testing/web_view.hpp"
#include "dravik/dravik.hpp"
#include "dravik/testing/demo.hpp"
#include "util/testing/scratch.hpp"

namespace kv::shell {
namespace {

using namespace std::chrono_literals;
using test::ShellFixture;
namespace fs = std::filesystem;
using test::Beside;

// What the test roots heard.
struct Heard {
    // Filled by the panel's mounted listener. SetUp waits for it as the sign that the page has
    // rendered and its events arrive, and measure_panel works on it.
    std::shared_ptr<dravik::MountedElement> mounted;
    // Tests compare this with an earlier reading, not with a fixed number, since the panel may
    // have reported sizes before the test acts.
    int resizes = 0;
    // Appended to by each change event and not cleared in between, so after two picks it holds the
    // files of both. file_names grows in step with it.
    std::vector<fs::path> files;
    std::vector<std::string> file_names;
    // Counts change events even when they carry no file, which is how a cancelled dialog can be
    // told from one that is still open.
    int changes = 0;
    // Rises on a drop without native paths too. The test of the page's own drag waits on this,
    // because `dropped` has to stay empty there.
    int drops = 0;
    // Replaced by each drop, not appended to, and so is dropped_files.
    std::vector<fs::path> dropped;
    std::vector<std::shared_ptr<dravik::NativeFile>> dropped_files;
} heard;

dravik::Node bridge_root() {
    using dravik::el;
    // The panel's child is 300 by 200 in a box of 100 by 40, which leaves room to scroll to (50,
    // 20). The tabindex lets a plain div take the focus. Page scripts in the tests find the
    // elements by these ids, so renaming one breaks the tests.
    return el("div")
        .child(dravik::component(dravik::test::demo::counter_app, "counter"))
        .child(el("input")
                   .attr("id", "box")
                   .attr("type", "checkbox")
                   .on("click", [](dravik::Event& e) { e.prevent_default(); }))
        .child(
            el("div")
                .attr("id", "panel")
                .attr("style", "width: 100px; height: 40px; overflow: auto")
                .attr("tabindex", "0")
                .on("mounted",
                    [](dravik::Event& e) { heard.mounted = e.data<dravik::MountedData>().element; })
                .on("resize", [] { ++heard.resizes; })
                .child(el("div").attr("style", "width: 300px; height: 200px")))
        .child(el("input")
                   .attr("id", "file")
                   .attr("type", "file")
                   .attr("name", "take")
                   .on("change",
                       [](dravik::Event& e) {
                           // Counted before the loop, so an answer with an empty file list still
                           // leaves a trace.
                           ++heard.changes;
                           for (const auto& f : e.data<dravik::FormData>().files()) {
                               heard.files.push_back(f->path());
                               heard.file_names.push_back(f->name());
                           }
                       }))
        .child(el("div")
                   .attr("id", "chip")
                   .attr("draggable", "true")
                   .attr("style", "width: 60px; height: 30px; background: rgb(40, 120, 200)"))
        .child(el("div")
                   .attr("id", "drop")
                   .attr("style", "width: 200px; height: 80px; background: rgb(220, 220, 220)")
                   .on("dragover", [](dravik::Event& e) { e.prevent_default(); })
                   .on("drop", [](dravik::Event& e) {
                       ++heard.drops;
                       // Borrowed from the event, so what the tests need later is copied into
                       // `heard` before the listener returns.
                       const auto& drag = e.data<dravik::DragData>();
                       heard.dropped = drag.native_paths;
                       heard.dropped_files = drag.files();
                   }));
}

// Stands in for the dialog: it records what was asked and answers with a list the test set
// beforehand. An empty `answer` goes back as a choice of no files.
class ImmediateChooser final : public FileChooser {
  public:
    void choose(const FileDialogOptions& options,
                std::function<void(std::vector<fs::path>)> done) override {
        asked.push_back(options);
        // The callback and a copy of the answer move to the heap because the idle function is a
        // plain C function with a single pointer for its state. Changing `answer` after this point
        // does not affect a request already made.
        auto* held =
            new std::pair<std::function<void(std::vector<fs::path>)>, std::vector<fs::path>>(
                std::move(done), answer);
        // The reply comes from a later turn of the main loop, so `done` does not run inside the
        // caller's own call to choose, just as with a dialog a user has to answer.
        g_idle_add(
            [](gpointer p) -> gboolean {
                auto* h = static_cast<decltype(held)>(p);
                h->first(h->second);
                delete h;
                // Removes the source after one run. Its data was deleted on the line above, so a
                // second run would read freed memory.
                return G_SOURCE_REMOVE;
            },
            held);
    }
    std::vector<fs::path> answer;
    std::vector<FileDialogOptions> asked;
};

// Gives each test its own window on bridge_root, already rendered and showing a count of 0. Tests
// talk to the page through fixture->eval and learn what the listeners got from `heard`.
class BridgeWebkitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::start_gtk()) << "no display";
        // `heard` is global and outlives a test. Without the reset, an element mounted by the
        // previous test would satisfy the wait below before this window has rendered.
        heard = Heard{};
        Config config;
        WindowAttributes attributes;
        attributes.title = "Bridge";
        attributes.visible = true;
        config.set_window(attributes);
        // A fixed size gives the button a sure target for a click at its centre, and the large
        // digits give the screenshot test enough pixels to compare.
        config.custom_head =
            "<style>#increment { background: rgb(200, 30, 60); width: 120px; height: 60px; "
            "border: 0; } .count { font-size: 40px; }</style>";
        fixture = std::make_unique<ShellFixture>(std::make_unique<dravik::VirtualDom>(bridge_root),
                                                 std::move(config));
        fixture->shell->shared().file_chooser = chooser;
        // The window may not exist on the first rounds, hence the null check before its fields are
        // read.
        ASSERT_TRUE(fixture->wait([&] {
            auto* w = fixture->window();
            return w && w->native.window->visible() && heard.mounted != nullptr;
        }));
        ASSERT_TRUE(fixture->wait([&] { return count() == "0"; }));
    }

    // A failed script, a missing element and a null all come back as an empty string. Waits that
    // compare with "0" or "1" therefore just keep polling while the page is loading.
    std::string count() {
        auto c = fixture->eval(
            "const c = document.querySelector('.count');"
            "return c ? c.textContent : null;");
        return c && c->is_string() ? c->get<std::string>() : std::string();
    }
    // Relies on the window's view being a GtkPageView; the cast is there to reach the WebKit
    // widget behind the general interface.
    WebKitWebView* view() {
        return dynamic_cast<GtkPageView*>(fixture->window()->native.view.get())->webkit();
    }

    // Runs a task of the window's interface to its end.
    template <class T>
    std::optional<T> run(std::function<dravik::Task<T>()> make) {
        // Shared between this call and the spawned coroutine. If the wait gives up first, a late
        // result is still written to live memory and not to a dead stack frame.
        auto out = std::make_shared<std::optional<T>>();
        auto& dom = *fixture->window()->dom;
        // make() is called inside this callback, so the task is created as well as spawned in the
        // root scope.
        dom.in_scope(dom.root_scope(), [&] {
            // The coroutine takes the task and the slot as parameters and captures nothing.
            // Parameters are moved into the coroutine's frame, whereas captures would die with
            // this temporary lambda at its first suspension.
            dravik::spawn(
                [](dravik::Task<T> t, std::shared_ptr<std::optional<T>> o) -> dravik::Task<void> {
                    *o = co_await std::move(t);
                }(make(), out));
        });
        // The task was spawned from the test and not by an event, so the window is woken to give
        // it a turn.
        fixture->window()->wake();
        // The result is dropped on purpose: if time runs out, the optional returned below is
        // empty, and the callers assert on that.
        fixture->wait([&] { return out->has_value(); });
        return *out;
    }

    std::unique_ptr<ShellFixture> fixture;
    // Shared with the shell, which SetUp hands it to. Tests set `answer` and read `asked` through
    // this pointer.
    std::shared_ptr<ImmediateChooser> chooser = std::make_shared<ImmediateChooser>();
};

// A click of the left button at the centre of the element, as the display server would give it.
void gdk_click(WebKitWebView* view, double x, double y) {
    // The coordinates come from getBoundingClientRect and are used unchanged in this window, which
    // holds as long as the page's viewport starts at its origin and is not scaled.
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
    // The motion comes first so that the pointer is over the element before the press; press and
    // release at the same spot then make the click.
    for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        if (type == GDK_MOTION_NOTIFY) {
            // gdk_event_free drops a reference to the event's window, so the event needs one of
            // its own. Without it, the widget's window would lose a reference with each event.
            event->motion.window = GDK_WINDOW(g_object_ref(window));
            event->motion.x = x;
            event->motion.y = y;
            event->motion.time = GDK_CURRENT_TIME;
        } else {
            event->button.window = GDK_WINDOW(g_object_ref(window));
            event->button.x = x;
            event->button.y = y;
            event->button.button = 1;
            event->button.time = GDK_CURRENT_TIME;
            // The state names the buttons held just before the event: button 1 is down when it is
            // released, but not yet when it is pressed.
            if (type == GDK_BUTTON_RELEASE) event->button.state = GDK_BUTTON1_MASK;
        }
        gdk_event_set_device(event, pointer);
        // Handles the event at once instead of queueing it, so it can be freed straight after.
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
}

TEST_F(BridgeWebkitTest, ClicksOfTheDisplayAndOfScriptsGoTheSynchronousRoad) {
    // Wraps the bridge's method to count clicks and passes each event on with its answer, so the
    // interface behaves as before. The bind keeps `this` for the original, which is called as a
    // bare function from then on.
    ASSERT_TRUE(fixture->eval(
        "window.__sync = 0; const b = window.pageBridge; const post = b.postEventSync.bind(b);"
        "b.postEventSync = (e) => { if (e.name === 'click') window.__sync++; return post(e); };"
        "return true;"));
    auto centre = fixture->eval(
        "const r = document.getElementById('increment').getBoundingClientRect();"
        "return [r.x + r.width / 2, r.y + r.height / 2];");
    ASSERT_TRUE(centre && centre->size() == 2);
    gdk_click(view(), (*centre)[0].get<double>(), (*centre)[1].get<double>());
    ASSERT_TRUE(fixture->wait([&] { return count() == "1"; })) << count();
    auto items = fixture->eval("return document.querySelectorAll('.counter li').length;");
    // A failed script compares as a null Json here, which fails the check instead of reading a
    // value that is not there.
    EXPECT_EQ(items ? *items : Json(), 1);
    // The second click is made by a script and not by the display; it has to take the same way
    // through the listener and bring the count from 1 to 2.
    ASSERT_TRUE(fixture->eval("document.getElementById('increment').click(); return true;"));
    ASSERT_TRUE(fixture->wait([&] { return count() == "2"; })) << count();
    auto sync = fixture->eval("return window.__sync;");
    EXPECT_EQ(sync ? *sync : Json(), 2) << "both clicks asked the interface synchronously";
}

TEST_F(BridgeWebkitTest, APreventedDefaultKeepsTheCheckboxAndResizesArriveOverIpc) {
    // The browser ticks the box before the listeners run and takes the tick back if one prevents
    // the default. Reading `checked` in the same script thus shows whether the interface's answer
    // arrived before click() returned.
    auto checked =
        fixture->eval("const b = document.getElementById('box'); b.click(); return b.checked;");
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, false) << "the listener prevented the default";
    // Read before the width goes from 100px to 150px, so that resizes reported earlier do not pass
    // for this one.
    const int before = heard.resizes;
    ASSERT_TRUE(
        fixture->eval("document.getElementById('panel').style.width = '150px'; return true;"));
    EXPECT_TRUE(fixture->wait([&] { return heard.resizes > before; }));
}

dravik::Task<std::vector<std::string>> converse() {
    std::vector<std::string> out;
    // The page waits for a number, sends back its double and ends with a value: 21 goes in, 42
    // comes out through recv, and 'done' through join. Errors are stored as text in the same
    // places, so a failure shows up in the comparison.
    auto talk = dravik::eval("dravik.send((await dravik.recv()) * 2); return 'done';");
    (void)talk.send(21);
    auto m = co_await talk.recv();
    out.push_back(m ? m->dump() : m.error().text);
    auto r = co_await talk.join();
    out.push_back(r ? r->dump() : r.error().text);
    // The first script does not parse and the second parses but throws, which gives the two
    // different messages the test expects.
    for (const char* bad : {"return (;", "throw new Error('boom');"}) {
        auto e = co_await dravik::eval(bad).join();
        out.push_back(e ? e->dump() : e.error().text);
    }
    co_return out;
}

TEST_F(BridgeWebkitTest, AQueryTalksBothWaysAndItsFailuresCarryThePagesText) {
    auto said = run<std::vector<std::string>>(converse);
    ASSERT_TRUE(said);
    ASSERT_EQ(said->size(), 4u);
    EXPECT_EQ((*said)[0], "42");
    // dump() writes JSON, so a string keeps its quotes while the number 42 has none.
    EXPECT_EQ((*said)[1], "\"done\"");
    // Compared by its start alone, since the rest of a syntax error is worded by the JavaScript
    // engine.
    EXPECT_TRUE((*said)[2].starts_with("Error receiving query result: \"Invalid JS: SyntaxError"))
        << (*said)[2];
    EXPECT_EQ((*said)[3], "Error receiving query result: \"Error running JS: Error: boom\"");
}

dravik::Task<std::vector<std::string>> measure_panel() {
    std::vector<std::string> out;
    // A copy of the shared pointer, so the element handle stays alive across the suspensions below
    // even if `heard` changes.
    auto e = heard.mounted;
    auto rect = co_await e->client_rect();
    out.push_back(rect ? std::to_string(rect->size.width) : rect.error().text());
    (void)co_await e->scroll(50, 20, dravik::ScrollBehavior::Instant);
    // The scroll was instant and has been awaited, so this reads the final offset and not a point
    // in the middle of an animation.
    auto offset = co_await e->scroll_offset();
    out.push_back(offset ? std::to_string(offset->x) + "," + std::to_string(offset->y)
                         : offset.error().text());
    auto focused = co_await e->set_focus(true);
    out.push_back(focused ? "focused" : focused.error().text());
    co_return out;
}

TEST_F(BridgeWebkitTest, AMountedElementIsMeasuredScrolledAndFocused) {
    auto said = run<std::vector<std::string>>(measure_panel);
    ASSERT_TRUE(said);
    // The width is the panel's own 100 and not the 300 of its content. std::to_string writes
    // doubles with six decimals, hence the long form.
    EXPECT_EQ(*said, (std::vector<std::string>{"100.000000", "50.000000,20.000000", "focused"}));
    // Asks the page itself, so the focus is confirmed by more than the handle's own answer.
    auto active = fixture->eval("return document.activeElement.id;");
    EXPECT_EQ(active ? *active : Json(), "panel");
}

TEST_F(BridgeWebkitTest, AFileInputGoesThroughTheChooserAndTheListenerGetsAGrantedFile) {
    kv::test::ScratchDir dir;
    // The space in the name checks that the path comes through unaltered.
    kv::test::put(dir / "take one.wav", "RIFF");
    chooser->answer = {dir / "take one.wav"};
    ASSERT_TRUE(fixture->eval("document.getElementById('file').click(); return true;"));
    ASSERT_TRUE(fixture->wait([&] { return !heard.files.empty(); }));
    EXPECT_EQ(heard.files, std::vector<fs::path>{dir / "take one.wav"});
    EXPECT_EQ(heard.file_names, std::vector<std::string>{"take one.wav"});
    // One click is one request. The input has no `multiple` attribute, so the options must not ask
    // for several files.
    ASSERT_EQ(chooser->asked.size(), 1u);
    EXPECT_FALSE(chooser->asked[0].multiple);
}

// Runs xdotool on the private display and waits for it. `settle`: then runs the loop a while for
// steps whose effect the test cannot watch; a step whose effect shows waits for that instead.
::testing::AssertionResult xdotool(ShellFixture& fixture, std::vector<std::string> args,
                                   bool settle = true) {
    args.insert(args.begin(), "xdotool");
    std::string line;
    for (const auto& a : args)
        line += a + " ";
    Beside run(args);
    if (!run.finish(fixture))
        return ::testing::AssertionFailure() << line << "failed" << run.error();
    // The predicate cannot come true, so this simply runs the loop for 100 ms and its result means
    // nothing.
    if (settle) fixture.wait([] { return false; }, 100ms);
    return ::testing::AssertionSuccess();
}

TEST_F(BridgeWebkitTest, FilesDraggedFromAnotherProgramReachTheDropListenerGranted) {
    kv::test::ScratchDir dir;
    kv::test::put(dir / "kick.wav", "RIFF kick");
    // A program of its own, so the drag is a foreign one; its web address is no file and is
    // left out.
    Beside source({KV_SHELL_DRAG_SOURCE, "1000", "600", (dir / "kick.wav").string(),
                   "https://example.com/snare.wav"});
    ASSERT_TRUE(
        xdotool(*fixture, {"search", "--sync", "--onlyvisible", "--name", "^Drag source$"}));

    // An element named after the document's method the drag tracking calls shadows it on the
    // document object, not on its prototype.
    auto shadowed = fixture->eval(
        "const i = document.createElement('img'); i.name = 'elementFromPoint';"
        "document.body.append(i); return typeof document.elementFromPoint === 'object';");
    // A method would give typeof 'function'; 'object' shows that the image has really taken the
    // name, so the rest of the test runs against the shadowed document.
    ASSERT_TRUE(shadowed && *shadowed == true);

    gint ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view())), &ox, &oy);
    auto zone = fixture->eval(
        "const r = document.getElementById('drop').getBoundingClientRect();"
        "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");
    ASSERT_TRUE(zone && zone->size() == 2);
    // xdotool works in screen coordinates, so the view's origin is added to the page's: an origin
    // of (100, 50) and a centre of (140, 300) give (240, 350).
    const int x = ox + (*zone)[0].get<int>(), y = oy + (*zone)[1].get<int>();
    const auto at = [](int px, int py) {
        return std::vector<std::string>{"mousemove", "--sync", std::to_string(px),
                                        std::to_string(py)};
    };

    // Pressed on the source and moved past GTK's threshold: its drag starts.
    ASSERT_TRUE(xdotool(*fixture, at(1060, 660)));
    ASSERT_TRUE(xdotool(*fixture, {"mousedown", "1"}));
    // Two moves of 15 pixels along both axes, which together go well beyond GTK's default
    // threshold of 8.
    ASSERT_TRUE(xdotool(*fixture, at(1075, 675)));
    ASSERT_TRUE(xdotool(*fixture, at(1090, 690)));
    // A reference to the window's live state, so the checks before and after the drop read current
    // values.
    auto& files = fixture->window()->desktop->native_files;
    ASSERT_TRUE(xdotool(*fixture, at(x, y)));
    ASSERT_TRUE(fixture->wait([&] { return !files.native_drag_paths.empty(); }))
        << "the window never saw the drag enter";
    // A further small motion once the window has seen the drag enter. It stays well inside the
    // zone, which is 200 by 80, and gives the page a drag event to answer.
    ASSERT_TRUE(xdotool(*fixture, at(x + 4, y + 2)));
    ASSERT_TRUE(fixture->wait([&] {
        auto target =
            fixture->eval("return window.lastDragTarget ? window.lastDragTarget.id : '';");
        return target && *target == "drop";
    })) << "the page got no drag over the zone";
    // Checked before the button is released: the path is already known while the drag hovers, but
    // the grant has to wait for the drop.
    EXPECT_EQ(files.native_drag_paths, std::vector<fs::path>{dir / "kick.wav"});
    EXPECT_TRUE(files.granted.empty()) << "passing over the window grants nothing";

    ASSERT_TRUE(xdotool(*fixture, {"mouseup", "1"}));
    ASSERT_TRUE(fixture->wait([&] { return !heard.dropped.empty(); })) << "nothing was dropped";
    EXPECT_EQ(heard.dropped, std::vector<fs::path>{dir / "kick.wav"});
    EXPECT_TRUE(files.granted.contains(dir / "kick.wav"));
    ASSERT_EQ(heard.dropped_files.size(), 1u);
    EXPECT_EQ(heard.dropped_files[0]->name(), "kick.wav");
    auto file = heard.dropped_files[0];
    // The coroutine reaches `file` through its closure, which lives in run's `make` parameter
    // until run returns.
    auto text = run<kv::Result<std::string>>([file]() -> dravik::Task<kv::Result<std::string>> {
        co_return co_await file->read_string();
    });
    // Two layers are told apart: an empty optional means the task did not finish in time, and an
    // empty result means the read failed with an error.
    ASSERT_TRUE(text && *text) << (text && !*text ? text->error() : "no answer");
    EXPECT_EQ(**text, "RIFF kick");
    EXPECT_TRUE(source.finish(*fixture)) << "the source's drag did not end";
}

// The page's own drag, even one that carries a file's address, is WebKit's: the shell takes none
// of it, or a page could grant itself any file it names.
TEST_F(BridgeWebkitTest, ADragInsideThePageStaysWebKitsAndGrantsNothing) {
    kv::test::ScratchDir dir;
    kv::test::put(dir / "secret.txt", "not for the page");
    gchar* uri = g_filename_to_uri((dir / "secret.txt").c_str(), nullptr, nullptr);
    ASSERT_TRUE(uri);
    // Copied so that GLib's string can be freed with g_free before an assertion can leave the
    // test.
    const std::string address = uri;
    g_free(uri);
    // dump() turns the address into a quoted and escaped JavaScript string. The drop listener runs
    // in the capture phase, ahead of those on the zone, and isTrusted is true for events the
    // browser made and false for ones a script dispatched.
    ASSERT_TRUE(fixture->eval(
        "document.getElementById('chip').addEventListener('dragstart', (e) =>"
        "  e.dataTransfer.setData('text/uri-list', " +
        Json(address).dump() +
        "));"
        "window.__drops = [];"
        "document.addEventListener('drop', (e) => window.__drops.push(e.isTrusted), true);"
        "document.getElementById('drop').addEventListener('dragover', () => {"
        "  window.__over = true; });"
        "return true;"));
    gint ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view())), &ox, &oy);
    const auto centre = [&](const char* id) {
        auto c = fixture->eval(std::string("const r = document.getElementById('") + id +
                               "').getBoundingClientRect();"
                               "return [Math.round(r.x + r.width / 2), Math.round(r.y + "
                               "r.height / 2)];");
        // Assertions that return cannot be used in a lambda with a value, so a failure is reported
        // as (-1, -1) and caught by the checks on cx and dx.
        return c && c->size() == 2
                   ? std::pair<int, int>(ox + (*c)[0].get<int>(), oy + (*c)[1].get<int>())
                   : std::pair<int, int>(-1, -1);
    };
    const auto [cx, cy] = centre("chip");
    const auto [dx, dy] = centre("drop");
    ASSERT_GE(cx, 0);
    ASSERT_GE(dx, 0);
    const auto at = [](int px, int py) {
        return std::vector<std::string>{"mousemove", "--sync", std::to_string(px),
                                        std::to_string(py)};
    };
    // Each step waits for the state the next one needs: on a busy machine WebKit may begin its
    // drag after the pointer has moved on, and a button let go before the drop zone accepted the
    // drag ends it with no drop.
    struct Drag {
        // Holds its own reference, so the context can still be asked for its action later on. The
        // destructor gives it back on an early return from a failed assertion too.
        GdkDragContext* context = nullptr;
        ~Drag() {
            if (context) g_object_unref(context);
        }
    } drag;
    // Keeps the first drag's context and ignores later ones. The unary plus turns the lambda into
    // a plain function pointer, which the G_CALLBACK cast needs.
    const gulong began = g_signal_connect(
        view(), "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer out) {
            auto& held = static_cast<Drag*>(out)->context;
            if (!held) held = GDK_DRAG_CONTEXT(g_object_ref(context));
        }),
        &drag);
    ASSERT_TRUE(xdotool(*fixture, at(cx, cy), false));
    ASSERT_TRUE(xdotool(*fixture, {"mousedown", "1"}, false));
    ASSERT_TRUE(xdotool(*fixture, at(cx + 10, cy + 10), false));
    ASSERT_TRUE(xdotool(*fixture, at(cx + 20, cy + 20), false));
    const bool begun = fixture->wait([&] { return drag.context != nullptr; });
    // Disconnected before the assertion, so a failure cannot leave the view with a handler that
    // points at a local variable.
    g_signal_handler_disconnect(view(), began);
    ASSERT_TRUE(begun) << "WebKit never began the page's drag";
    // The pointer keeps moving over the zone, as a hand does: a motion that came while WebKit
    // was still setting up its drag gave the page no dragover.
    bool over = false;
    for (int k = 0; !over && k < 30; ++k) {
        // The remainders walk through six spots, (0,0), (1,1), (2,0), (0,1), (1,0), (2,1), and
        // start over. Neighbouring rounds differ, so each one is a real motion for the display
        // server.
        ASSERT_TRUE(xdotool(*fixture, at(dx + k % 3, dy + k % 2), false));
        over = fixture->page_until("return window.__over === true;", 1s);
    }
    ASSERT_TRUE(over) << "the page got no drag over the zone";
    // The page hearing a dragover is not enough: a non-zero action says the acceptance has
    // travelled back to the source of the drag.
    ASSERT_TRUE(fixture->wait([&] {
        return gdk_drag_context_get_selected_action(drag.context) != 0;
    })) << "the zone never accepted the drag";
    ASSERT_TRUE(xdotool(*fixture, {"mouseup", "1"}, false));
    ASSERT_TRUE(fixture->wait([&] { return heard.drops == 1; })) << "nothing was dropped";
    auto drops = fixture->eval("return window.__drops;");
    // One entry means one drop, and `true` means the browser made it; a second drop made by a
    // script would add a `false`.
    EXPECT_EQ(drops ? *drops : Json(), Json::parse("[true]"))
        << "the page saw WebKit's own drop, not one the shell made";
    auto& files = fixture->window()->desktop->native_files;
    EXPECT_TRUE(heard.dropped.empty());
    EXPECT_TRUE(files.native_drag_paths.empty());
    EXPECT_TRUE(files.granted.empty());
}

// The file chooser dialog GTK shows in this process, once it is on the display.
GtkWidget* shown_file_dialog() {
    GtkWidget* found = nullptr;
    // The list belongs to the caller but its windows do not, so the list alone is freed below.
    GList* all = gtk_window_list_toplevels();
    for (GList* t = all; t; t = t->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_mapped(GTK_WIDGET(t->data)))
            found = GTK_WIDGET(t->data);
    g_list_free(all);
    return found;
}

TEST_F(BridgeWebkitTest, GtksOwnFileDialogGrantsWhatTheUserTypesAndCancelGivesNothing) {
    // Replaces the fake chooser from SetUp, so the next click on the input opens a real dialog.
    fixture->shell->shared().file_chooser = gtk_file_chooser();
    kv::test::ScratchDir dir;
    kv::test::put(dir / "overhead.wav", "RIFF overhead");
    // A neighbour in the same directory that must not turn up among the grants: the check at the
    // end compares the whole set.
    kv::test::put(dir / "other.wav", "RIFF other");
    auto& granted = fixture->window()->desktop->native_files.granted;
    // Brings the dialog up from the page's file input and names it for xdotool.
    const auto open_dialog = [&](const char* title) {
        EXPECT_TRUE(fixture->eval("document.getElementById('file').click(); return true;"));
        GtkWidget* dialog = nullptr;
        EXPECT_TRUE(fixture->wait([&] { return (dialog = shown_file_dialog()) != nullptr; }))
            << "no file dialog came up";
        // Each opening gets a title of its own, so a search for the second dialog cannot match a
        // remnant of the first.
        if (dialog) gtk_window_set_title(GTK_WINDOW(dialog), title);
        return dialog != nullptr;
    };
    // Focuses the dialog and waits until GTK knows it, then presses the keys.
    const auto keys = [&](const char* title, std::vector<std::string> args) {
        if (auto focused =
                xdotool(*fixture, {"search", "--sync", "--onlyvisible", "--name",
                                   std::string("^") + title + "$", "windowfocus", "--sync", "%1"});
            !focused)
            return focused;
        // The dialog is looked up afresh on each round, since a pointer kept from before might
        // belong to a dialog that has closed.
        if (!fixture->wait([] {
                GtkWidget* d = shown_file_dialog();
                return d && gtk_window_is_active(GTK_WINDOW(d));
            }))
            return ::testing::AssertionFailure() << "the dialog never had the focus";
        return xdotool(*fixture, std::move(args));
    };
    // The text of the dialog's focused entry, when an entry has the focus.
    const auto entry_text = [] {
        GtkWidget* d = shown_file_dialog();
        GtkWidget* focus = d ? gtk_window_get_focus(GTK_WINDOW(d)) : nullptr;
        // An entry with no text gives an empty string, while no entry in focus gives no value; the
        // wait after ctrl+l depends on the difference.
        return focus && GTK_IS_ENTRY(focus)
                   ? std::optional<std::string>(gtk_entry_get_text(GTK_ENTRY(focus)))
                   : std::nullopt;
    };

    // Escape: the page's input is answered without a file and nothing is granted.
    ASSERT_TRUE(open_dialog("Pick a take"));
    ASSERT_TRUE(keys("Pick a take", {"key", "Escape"}));
    // Escape still raises a change event, with an empty list, so the count moves while `files`
    // stays empty.
    ASSERT_TRUE(fixture->wait([&] { return heard.changes == 1; })) << "the page got no answer";
    EXPECT_TRUE(heard.files.empty());
    EXPECT_TRUE(granted.empty());
    EXPECT_EQ(shown_file_dialog(), nullptr);

    // A path typed into the dialog's location and Enter: that file comes back, granted.
    ASSERT_TRUE(open_dialog("Pick another take"));
    // Ctrl+L is GTK's shortcut for typing a location in its file chooser.
    ASSERT_TRUE(keys("Pick another take", {"key", "ctrl+l"}));
    ASSERT_TRUE(fixture->wait([&] { return entry_text().has_value(); }))
        << "the location entry did not come up";
    ASSERT_TRUE(
        keys("Pick another take", {"type", "--delay", "20", (dir / "overhead.wav").string()}));
    // Text in the entry is not yet a selection, so this waits until the dialog itself names the
    // file. The name is a fresh string or null; it is compared before it is freed, and g_free
    // accepts null.
    ASSERT_TRUE(fixture->wait([&] {
        GtkWidget* d = shown_file_dialog();
        gchar* name = d ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)) : nullptr;
        const bool typed = name && fs::path(name) == dir / "overhead.wav";
        g_free(name);
        return typed;
    })) << "the dialog did not take the typed path: "
        << entry_text().value_or("(no entry)");
    // An Enter that comes within moments of the typing can go unheeded by the dialog, as a fast
    // typist finds: press it again while the dialog stays.
    for (int press = 0; press < 5 && shown_file_dialog(); ++press) {
        ASSERT_TRUE(keys("Pick another take", {"key", "Return"}));
        // Returns as soon as the dialog has closed, and otherwise gives it a second before the
        // next of at most five presses.
        fixture->wait([&] { return shown_file_dialog() == nullptr; }, 1s);
    }
    ASSERT_TRUE(fixture->wait([&] { return heard.changes == 2; })) << "the page got no answer";
    EXPECT_EQ(heard.files, std::vector<fs::path>{dir / "overhead.wav"});
    EXPECT_EQ(heard.file_names, std::vector<std::string>{"overhead.wav"});
    EXPECT_EQ(granted, (std::set<fs::path>{dir / "overhead.wav"}));
    // The page sees the full path as the file's name, while the listener's name() gives just the
    // last part, "overhead.wav".
    auto shown = fixture->eval("return document.getElementById('file').files[0].name;");
    EXPECT_EQ(shown ? *shown : Json(), (dir / "overhead.wav").string());
}

TEST_F(BridgeWebkitTest, QueriesEndWithTheirPageAndNothingCrossesGenerations) {
    auto service = fixture->window()->desktop;
    // Neither query can finish by itself: this one awaits a promise that does not settle, and the
    // next a message that is not sent. They take the ids 0 and 1 of the first page.
    PageQuery pending = new_query("await new Promise(() => {});", service);
    PageQuery held = new_query("await dravik.recv();", service);
    EXPECT_EQ(held.id(), 1u);
    // Gives both scripts time to start in the page before its process is killed.
    fixture->wait([] { return false; }, 200ms);

    const pid_t pid = test::web_process();
    // Must hold before the kill: a pid of 0 would signal the test's own process group, and -1
    // every process it may signal.
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(fixture->wait([&] { return service->page_generation() == 1; }));

    // The query is polled by hand from the test, outside a task, so there is nobody to wake.
    dravik::Waker none;
    auto result = pending.poll_result(none);
    // The outer value says the query has ended and the inner one that it ended in an error.
    // Without that, a task awaiting a query would hang once its page is gone.
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().text(), "Error receiving query result: oneshot canceled");
    auto sent = held.send(1);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), "Query has already been resolved");

    PageQuery fresh = new_query("return 'new page';", service);
    // Ids start again with the new page, so this one has the same id as `pending` had. The
    // generation, 0 then and 1 now, is what keeps the two apart.
    EXPECT_EQ(fresh.id(), 0u);
    EXPECT_EQ(fresh.generation(), 1u);
    ASSERT_TRUE(fixture->wait([&] { return fresh.poll_result(none).has_value(); }));
    // The count was 0 before the kill as well; seeing it again shows that the new page has
    // rendered, since count() is empty until then.
    ASSERT_TRUE(fixture->wait([&] { return count() == "0"; }));
    ASSERT_TRUE(fixture->eval("document.getElementById('increment').click(); return true;"));
    EXPECT_TRUE(fixture->wait([&] { return count() == "1"; })) << "it still answers clicks";
}

// Pixels that differ inside the rectangle.
int differing(cairo_surface_t* a, cairo_surface_t* b, int x0, int y0, int x1, int y1) {
    // Cairo asks for a flush before a surface's pixels are read directly, so that pending drawing
    // has reached them.
    cairo_surface_flush(a);
    cairo_surface_flush(b);
    // Taken from the first surface and used for both, so the two must agree in size and format,
    // with four bytes to a pixel and the rectangle inside them.
    const int stride = cairo_image_surface_get_stride(a);
    const unsigned char* pa = cairo_image_surface_get_data(a);
    const unsigned char* pb = cairo_image_surface_get_data(b);
    int n = 0;
    // The right and bottom edges are left out: from (8, 20) to (30, 66) it compares 22 by 46, or
    // 1012 pixels.
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            n += *reinterpret_cast<const std::uint32_t*>(pa + y * stride + 4 * x) !=
                 *reinterpret_cast<const std::uint32_t*>(pb + y * stride + 4 * x);
    return n;
}

TEST_F(BridgeWebkitTest, AScreenshotAfterClicksDiffersInTheCountsRectangle) {
    // Rounded outwards so that partly covered edge pixels count: a box from 8.4 to 30.2 becomes 8
    // to 31.
    auto box = fixture->eval(
        "const r = document.querySelector('.count').getBoundingClientRect();"
        "return [Math.floor(r.x), Math.floor(r.y), Math.ceil(r.right), Math.ceil(r.bottom)];");
    ASSERT_TRUE(box && box->size() == 4);
    const int x0 = (*box)[0], y0 = (*box)[1], x1 = (*box)[2], y1 = (*box)[3];
    fixture->wait([] { return false; }, 300ms);  // painted by then
    cairo_surface_t* before = test::snapshot(*fixture, view(), 5s);
    ASSERT_TRUE(before);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(fixture->eval("document.getElementById('increment').click(); return true;"));
    ASSERT_TRUE(fixture->wait([&] { return count() == "3"; }));
    cairo_surface_t* after = nullptr;
    // The text in the document can change before it is painted, so new snapshots are taken until
    // one differs from the first. The previous one is freed on each round, and the last is kept
    // for the file.
    const bool changed = fixture->wait([&] {
        if (after) cairo_surface_destroy(after);
        after = test::snapshot(*fixture, view(), 5s);
        return after && differing(before, after, x0, y0, x1, y1) > 0;
    });
    // An expectation and not an assertion, so the picture is still written and both surfaces are
    // freed when it fails.
    EXPECT_TRUE(changed) << "the count's pixels changed";
    if (after) {
        cairo_surface_write_to_png(after, KV_SHELL_SCREENSHOT_AFTER);
        cairo_surface_destroy(after);
    }
    cairo_surface_destroy(before);
}

}  // namespace
}  // namespace kv::shell
