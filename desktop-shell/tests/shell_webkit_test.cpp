// The shell on a real display with WebKitGTK: the page starts, takes edits and gives them back
// acknowledged, the window shows when it should, links and navigations go where they may, the
// loop ends as it should, and a crashed web content process comes back with the interface.
#include <cairo.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

#include "desktop-shell/gl_renderer.hpp"
#include "desktop-shell/gtk_window.hpp"
#include "desktop-shell/page_ready.hpp"
#include "desktop-shell/testing/shell_fixture.hpp"
#include "desktop-shell/testing/web_view.hpp"
#include "dravik/dravik.hpp"
#include "dravik/testing/demo.hpp"
#include "log/testing/log_capture.hpp"
#include "shell_test_assets.hpp"

namespace kv::shell {
namespace {

using namespace std::chrono_literals;
using test::ShellFixture;

// The demo counter under a root that keeps one page script of its own: it marks the button with
// the page generation it ran for, and runs again after each re-attach.
dravik::Node test_root() {
    const std::uint32_t generation = use_page_generation();
    auto& marked = dravik::use_hook<std::optional<std::uint32_t>>([] { return std::nullopt; });
    if (marked != generation) {
        marked = generation;
        auto service = desktop_service();
        if (service)
            service->run_script(
                "const b = document.getElementById('increment');\n"
                "if (b) b.dataset.generation = '" +
                std::to_string(generation) + "';");
    }
    return dravik::component(dravik::test::demo::counter_app, "counter");
}

std::string counter_html(int n, std::optional<int> generation = std::nullopt) {
    std::string items;
    for (int i = 0; i < n; ++i)
        items += "<li>item " + std::to_string(i) + "</li>";
    const std::string mark =
        generation ? " data-generation=\"" + std::to_string(*generation) + "\"" : "";
    return "<div class=\"counter\"><button id=\"increment\"" + mark +
           ">+</button><span class=\"count\">" + std::to_string(n) + "</span><ul>" + items +
           "</ul></div>";
}

class ShellWebkitTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(test::start_gtk()) << "no display"; }

    void start(Config config = {}) {
        fixture = std::make_unique<ShellFixture>(std::make_unique<dravik::VirtualDom>(test_root),
                                                 std::move(config));
        fixture->shell->shared().open_in_browser = [this](const std::string& address) {
            opened.push_back(address);
            return kv::ok();
        };
    }

    // Clicks the counter's button from C++, as a page event would arrive.
    void click() {
        auto id =
            fixture->eval("return window.pageBridge.idOf(document.getElementById('increment'));");
        ASSERT_TRUE(id && id->is_number_unsigned()) << (id ? id->dump() : id.error());
        auto* w = fixture->window();
        w->dom->handle_event("click", id->get<dravik::ElementId>(),
                             dravik::Event(dravik::MouseData{}, true));
    }

    // The page's inner size, as it reads it; null when the page does not answer.
    Json page_size() {
        auto r = fixture->eval("return [innerWidth, innerHeight];");
        return r ? *r : Json();
    }

    Config titled(bool visible) {
        Config config;
        WindowAttributes attributes;
        attributes.visible = visible;
        attributes.title = "Counter";
        config.set_window(attributes);
        return config;
    }

    bool has_line(const kv::test::LogCapture& log, const std::string& text) {
        for (const auto& line : log.texts())
            if (line == text) return true;
        return false;
    }

    std::unique_ptr<ShellFixture> fixture;
    std::vector<std::string> opened;
};

// A root that styles its page and waits for it as the window process does; with `slow_sheet`
// the page also links a style sheet that the shell answers only after 3 s.
struct ReadyProbe {
    bool slow_sheet = false;
    bool sheet_answered = false;
    std::optional<bool> ready;
    bool shown_before_sheet = false;
} probe;

dravik::Task<void> wait_for_page(std::shared_ptr<DesktopService> service) {
    probe.ready = co_await await_page_ready(service);
    probe.shown_before_sheet = service->visible() && !probe.sheet_answered;
}

dravik::Node ready_root() {
    auto& started = dravik::use_hook<bool>([] { return false; });
    if (!started) {
        started = true;
        auto service = desktop_service();
        std::string script = "document.body.className = 'light';";
        if (probe.slow_sheet) {
            service->register_asset_handler("slow", [](const Request&, Responder responder) {
                auto* held = new Responder(std::move(responder));
                g_timeout_add_seconds(
                    3,
                    [](gpointer data) -> gboolean {
                        auto* r = static_cast<Responder*>(data);
                        probe.sheet_answered = true;
                        Response sheet = Response::text(200, "body { color: red; }");
                        sheet.headers = {{"Content-Type", "text/css"}};
                        r->respond(std::move(sheet));
                        delete r;
                        return G_SOURCE_REMOVE;
                    },
                    held);
            });
            script +=
                "const l = document.createElement('link'); l.rel = 'stylesheet';"
                "l.href = '/slow/a.css'; document.head.appendChild(l);";
        }
        service->run_script(script);
    }
    dravik::use_task([] { return wait_for_page(desktop_service()); });
    return dravik::el("p").child(dravik::text("ready?"));
}

TEST(PageReadyWebkitTest, AStyledPageShowsAtOnceAndASlowOneAtTheLimit) {
    ASSERT_TRUE(test::start_gtk()) << "no display";
    for (bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "a style sheet that takes 3 s" : "styled at once");
        probe = ReadyProbe{};
        probe.slow_sheet = slow;
        Config config;
        WindowAttributes attributes;
        attributes.visible = false;
        config.set_window(attributes);
        ShellFixture fixture(std::make_unique<dravik::VirtualDom>(ready_root), std::move(config));
        ASSERT_TRUE(fixture.wait([&] { return probe.ready.has_value(); }));
        EXPECT_EQ(probe.ready, !slow) << "whether the page said it was ready";
        EXPECT_TRUE(fixture.window()->native.window->visible());
        if (slow) {
            EXPECT_TRUE(probe.shown_before_sheet) << "shown at the limit, not when the sheet came";
            // The sheet's answer is due before this shell goes.
            EXPECT_TRUE(fixture.wait([&] { return probe.sheet_answered; }));
        }
    }
}

TEST_F(ShellWebkitTest, AHiddenWindowGetsItsPageAndAClickChangesIt) {
    start(titled(false));
    ASSERT_TRUE(fixture->wait_for_html(counter_html(0, 0)));
    EXPECT_FALSE(fixture->window()->native.window->visible());
    click();
    EXPECT_TRUE(fixture->wait_for_html(counter_html(1, 0)));
    click();
    click();
    EXPECT_TRUE(fixture->wait_for_html(counter_html(3, 0)));
    EXPECT_FALSE(fixture->window()->native.window->visible());
}

TEST_F(ShellWebkitTest, AClickInThePageReachesTheInterfaceOverTheSynchronousRoad) {
    start(titled(false));
    ASSERT_TRUE(fixture->wait_for_html(counter_html(0, 0)));
    for (int n = 1; n <= 2; ++n) {
        auto clicked = fixture->eval("document.getElementById('increment').click(); return 1;");
        ASSERT_TRUE(clicked) << clicked.error();
        EXPECT_TRUE(fixture->wait_for_html(counter_html(n, 0)));
    }
}

TEST_F(ShellWebkitTest, AWindowConfiguredVisibleShowsOnceItsFirstBatchIsOut) {
    start(titled(true));
    ASSERT_TRUE(fixture->wait([&] { return fixture->window() != nullptr; }));
    auto* w = fixture->window();
    EXPECT_FALSE(w->native.window->visible()) << "made hidden whatever the configuration says";
    ASSERT_TRUE(fixture->wait([&] { return w->native.window->visible(); }));
    EXPECT_TRUE(fixture->wait_for_html(counter_html(0, 0)));
}

TEST_F(ShellWebkitTest, ThePageIsAsLargeAsTheInnerSizeWhateverTheMenuBar) {
    MenuBar program;
    program.submenus = {{"File", {{MenuItem::Kind::Item, "open", "&Open", "<Control>o"}}}};
    const std::pair<const char*, MenuChoice> cases[] = {
        {"the shell's menu bar", DefaultMenu{}},
        {"the program's menu bar", program},
        {"no menu bar", NoMenu{}},
    };
    for (const auto& [name, menu] : cases) {
        SCOPED_TRACE(name);
        Config config = titled(true);
        WindowAttributes attributes = config.window();
        attributes.inner_size = Size{900, 500};
        attributes.min_inner_size = Size{640, 360};
        config.set_window(attributes);
        config.set_menu(menu);
        fixture.reset();
        start(std::move(config));
        ASSERT_TRUE(fixture->wait_for_html(counter_html(0, 0)));
        auto* w = fixture->window();
        ASSERT_TRUE(fixture->wait([&] { return w->native.window->visible(); }));
        EXPECT_TRUE(fixture->wait([&] {
            return page_size() == Json::array({900, 500});
        })) << page_size();
        // Made as small as it goes: the minimum is the page's too.
        gtk_window_resize(dynamic_cast<GtkNativeWindow*>(w->native.window.get())->gtk(), 100, 100);
        EXPECT_TRUE(fixture->wait([&] {
            return page_size() == Json::array({640, 360});
        })) << page_size();
    }
}

// A window made hidden still gives its page its size, so that the page is laid out before the
// window shows and the show costs only a paint.
TEST_F(ShellWebkitTest, AHiddenWindowsPageHasItsInnerSizeBeforeItShows) {
    Config config = titled(false);
    WindowAttributes attributes = config.window();
    attributes.inner_size = Size{900, 500};
    config.set_window(attributes);
    start(std::move(config));
    ASSERT_TRUE(fixture->wait_for_html(counter_html(0, 0)));
    auto* w = fixture->window();
    EXPECT_TRUE(fixture->wait([&] {
        return page_size() == Json::array({900, 500});
    })) << page_size();
    EXPECT_FALSE(w->native.window->visible());
}

// The test display is a 1280 x 800 screen: a window asked for a 1280 x 800 page under a menu
// bar opens inside it, its page shorter by the bar.
TEST_F(ShellWebkitTest, AWindowAskedLargerThanTheWorkAreaOpensInsideIt) {
    MenuBar program;
    program.submenus = {{"File", {{MenuItem::Kind::Item, "open", "&Open", "<Control>o"}}}};
    Config config = titled(true);
    WindowAttributes attributes = config.window();
    attributes.inner_size = Size{1280, 800};
    attributes.min_inner_size = Size{1280, 720};
    attributes.min_inner_floor = Size{960, 600};
    config.set_window(attributes);
    config.set_menu(program);
    start(std::move(config));
    ASSERT_TRUE(fixture->wait_for_html(counter_html(0, 0)));
    auto* w = fixture->window();
    ASSERT_TRUE(fixture->wait([&] { return w->native.window->visible(); }));
    GtkWindow* gtk = dynamic_cast<GtkNativeWindow*>(w->native.window.get())->gtk();
    GdkRectangle area{};
    gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
    ASSERT_EQ(area.height, 800) << "the test display's screen";
    Json page;
    EXPECT_TRUE(fixture->wait([&] {
        page = page_size();
        int width = 0, height = 0;
        gtk_window_get_size(gtk, &width, &height);
        return page.is_array() && page[0] == 1280 && page[1].get<int>() > 700 &&
               height <= area.height && page[1].get<int>() < height;
    })) << page;
}

TEST_F(ShellWebkitTest, CloseRequestsAskTheHandlerAndTheLastCloseEndsTheLoop) {
    start(titled(true));
    ASSERT_TRUE(fixture->wait_for_html(counter_html(0, 0)));
    auto* w = fixture->window();
    const WindowId id = w->id;
    bool answer = false;
    int asked = 0;
    w->desktop->set_close_request_handler([&] {
        ++asked;
        return answer;
    });
    fixture->shell->post(ev::RequestClose{id});
    fixture->wait([&] { return asked == 1; });
    fixture->wait([] { return false; }, 100ms);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(fixture->shell->app().find_webview(id)) << "a handler answering no keeps it";
    EXPECT_FALSE(fixture->shell->ended());

    w->desktop->close_behaviour = CloseBehaviour::Hide;
    answer = true;
    fixture->shell->post(ev::RequestClose{id});
    ASSERT_TRUE(fixture->wait([&] { return !w->native.window->visible(); }));
    EXPECT_TRUE(fixture->shell->app().find_webview(id)) << "hidden, not closed";

    w->desktop->close_behaviour = CloseBehaviour::Close;
    fixture->shell->post(ev::RequestClose{id});
    ASSERT_TRUE(fixture->wait([&] { return fixture->shell->ended(); }));
    EXPECT_EQ(fixture->shell->app().window_count(), 0u);
    EXPECT_EQ(fixture->shell->run(), 0);
}

TEST_F(ShellWebkitTest, ThePageCannotNavigateAwayAndOnlyWebLinksReachTheBrowser) {
    kv::test::LogCapture webview_log("dravik_desktop::webview");
    start(titled(false));
    ASSERT_TRUE(fixture->wait_for_html(counter_html(0, 0)));
    ASSERT_TRUE(fixture->eval("window.kept = 'this page'; return true;"));
    auto still_here = [&] {
        auto kept = fixture->eval("return window.kept === 'this page';");
        return kept && *kept == Json(true);
    };
    auto settle = [&] { fixture->wait([] { return false; }, 300ms); };

    ASSERT_TRUE(fixture->eval("location.reload(); return true;"));
    settle();
    EXPECT_TRUE(still_here()) << "a reload is refused";
    EXPECT_TRUE(
        has_line(webview_log, "warning refused a navigation of the page to dravik://index.html/"));

    // WebKit itself stops file: from this page; other schemes reach the shell's rule.
    for (const char* address : {"file:///etc/hostname", "about:blank"}) {
        ASSERT_TRUE(fixture->eval(std::string("location.href = ") + Json(address).dump() +
                                  "; return true;"));
        settle();
        EXPECT_TRUE(still_here()) << address;
    }
    EXPECT_TRUE(has_line(webview_log, "warning refused a navigation of the page to about:blank"))
        << ::testing::PrintToString(webview_log.texts());

    ASSERT_TRUE(fixture->eval("location.href = 'https://example.org/away'; return true;"));
    ASSERT_TRUE(fixture->wait([&] { return opened.size() == 1; }));
    EXPECT_EQ(opened[0], "https://example.org/away");
    EXPECT_TRUE(still_here());

    for (const char* href : {"javascript:window.kept = 'taken'", "https://example.org/link"}) {
        ASSERT_TRUE(fixture->eval(std::string("const a = document.createElement('a');\n"
                                              "a.href = ") +
                                  Json(href).dump() +
                                  ";\n"
                                  "document.getElementById('main').appendChild(a);\n"
                                  "a.click();\n"
                                  "a.remove();\n"
                                  "return true;"));
    }
    ASSERT_TRUE(fixture->wait([&] { return opened.size() == 2; }));
    EXPECT_EQ(opened[1], "https://example.org/link");
    // The page drops the javascript: link itself (it neither runs nor reaches the shell).
    EXPECT_TRUE(still_here());
    EXPECT_EQ(opened.size(), 2u);
}

TEST_F(ShellWebkitTest, ThePageFetchesRegisteredAssetsAndNothingElse) {
    start(titled(false));
    ASSERT_TRUE(fixture->wait_for_html(counter_html(0, 0)));
    const std::string probe(shell_test_assets::probe.url());
    auto fetched = fixture->eval(
        "const get = async (path) => { const r = await fetch(path);\n"
        "  return [r.status, r.headers.get('Content-Type'), await r.text()]; };\n"
        "return [await get(" +
        Json(probe).dump() +
        "), await get('/etc/hostname'),\n"
        "        await get('/assets/../assets/' + " +
        Json(probe.substr(8)).dump() + ")];");
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(
        (*fetched)[0],
        Json::parse(R"([200, "text/css; charset=utf-8", ".probe { color: rgb(1, 2, 3); }\n"])"));
    EXPECT_EQ((*fetched)[1][0], 404);
    EXPECT_EQ((*fetched)[2][0], 200) << "the page's own address resolves the dots before asking";
}

TEST_F(ShellWebkitTest, PageErrorsAreLoggedAsWarnings) {
    kv::test::LogCapture log("dravik_desktop::launch");
    start(titled(false));
    ASSERT_TRUE(fixture->wait_for_html(counter_html(0, 0)));
    ASSERT_TRUE(fixture->eval("Promise.reject('boom'); return true;"));
    ASSERT_TRUE(fixture->wait([&] { return !log.lines().empty(); }));
    EXPECT_EQ(
        log.texts()[0],
        R"(warning javascript error in a window error={"at":"promise","msg":"boom ","repeat":1})");
}

TEST_F(ShellWebkitTest, TheShownPageIsPaintedWithItsStyles) {
    Config config = titled(true);
    config.custom_head =
        "<style>#increment { background: rgb(200, 30, 60); border: 0; width: 120px; "
        "height: 60px; }</style>";
    start(std::move(config));
    ASSERT_TRUE(fixture->wait_for_html(counter_html(0, 0)));
    auto* w = fixture->window();
    ASSERT_TRUE(fixture->wait([&] { return w->native.window->visible(); }));
    auto rect = fixture->eval(
        "const r = document.getElementById('increment').getBoundingClientRect();\n"
        "return [r.x + 8, r.y + 8];");  // inside the button, clear of its text
    ASSERT_TRUE(rect && rect->size() == 2);
    const int x = static_cast<int>((*rect)[0].get<double>());
    const int y = static_cast<int>((*rect)[1].get<double>());

    auto* view = dynamic_cast<GtkPageView*>(w->native.view.get())->webkit();
    std::array<std::uint8_t, 3> pixel{};
    const bool painted = fixture->wait([&] {
        cairo_surface_t* surface = test::snapshot(*fixture, view, 5s);
        if (!surface) return false;
        cairo_surface_flush(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const auto* p = reinterpret_cast<const std::uint32_t*>(data + y * stride) + x;
        pixel = {static_cast<std::uint8_t>(*p >> 16), static_cast<std::uint8_t>(*p >> 8),
                 static_cast<std::uint8_t>(*p)};
        cairo_surface_write_to_png(surface, KV_SHELL_SCREENSHOT);
        cairo_surface_destroy(surface);
        return pixel == std::array<std::uint8_t, 3>{200, 30, 60};
    });
    EXPECT_TRUE(painted) << "the button is rgb(" << int(pixel[0]) << ", " << int(pixel[1]) << ", "
                         << int(pixel[2]) << "); the page is saved as " << KV_SHELL_SCREENSHOT;
}

// The probe must answer on the test display: without an answer the web view would paint through
// an emulated GPU there, unseen by any test but the live window's benchmark.
TEST_F(ShellWebkitTest, TheWebViewPaintsOnTheCpuExactlyWhereGlIsASoftwareRasterizer) {
    const auto renderer = gl_renderer();
    ASSERT_TRUE(renderer) << "no GL renderer found on the test display";
    start(titled(true));
    ASSERT_TRUE(fixture->wait_for_html(counter_html(0, 0)));
    auto* view = dynamic_cast<GtkPageView*>(fixture->window()->native.view.get())->webkit();
    const auto policy =
        webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view));
    EXPECT_EQ(policy == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, software_renderer(*renderer))
        << *renderer;
}

TEST_F(ShellWebkitTest, AKilledWebContentProcessComesBackWithTheInterfaceAndItsScripts) {
    kv::test::LogCapture log("dravik_desktop::webview");
    start(titled(false));
    ASSERT_TRUE(fixture->wait_for_html(counter_html(0, 0)));
    for (int i = 0; i < 3; ++i)
        click();
    ASSERT_TRUE(fixture->wait_for_html(counter_html(3, 0)));
    auto* w = fixture->window();

    for (std::uint32_t generation : {1u, 2u}) {
        const pid_t pid = test::web_process();
        ASSERT_GT(pid, 0) << "no web content process among this test's children";
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(fixture->wait([&] { return w->desktop->page_generation() == generation; }));
        const int count = 2 + static_cast<int>(generation);
        EXPECT_TRUE(fixture->wait_for_html(counter_html(count, generation)))
            << "the same interface, its page script run again on the rebuilt elements";
        EXPECT_FALSE(w->desktop->recovering_since());
        click();  // and it still works
        EXPECT_TRUE(fixture->wait_for_html(counter_html(count + 1, generation)));
    }
    std::size_t died = 0, reattached = 0;
    for (const auto& line : log.texts()) {
        died += line == "info webview recovery: 'Counter' web content process died, reloading";
        reattached += line.starts_with("info webview recovery: 'Counter' re-attached ") &&
                      line.ends_with(" ms after the crash (page generation " +
                                     std::to_string(reattached + 1) + ")");
    }
    EXPECT_EQ(died, 2u);
    EXPECT_EQ(reattached, 2u);
    for (const auto& line : log.texts())
        EXPECT_FALSE(line.starts_with("warning")) << line;
}

}  // namespace
}  // namespace kv::shell
