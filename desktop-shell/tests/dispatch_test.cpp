// Page events into the interface on fake windows with the real edit socket: the synchronous
// road and its answer, the IPC road and its rule against nesting, dragged files' native paths,
// and the handles of mounted elements.
#include "desktop-shell/dispatch.hpp"

#include <gtest/gtest.h>

#include "desktop-shell/element.hpp"
#include "desktop-shell/query.hpp"
#include "desktop-shell/testing/fake_window.hpp"
#include "desktop-shell/testing/page_client.hpp"
#include "dravik/dravik.hpp"
#include "log/testing/log_capture.hpp"
#include "util/base64.hpp"

namespace kv::shell {
namespace {

struct Seen {
    std::vector<std::string> calls;
    bool stop = false;
    bool prevent = false;
    std::function<void()> inside;  // run by the inner click listener
    std::vector<std::string> dropped;
    std::vector<std::string> native_files;
    std::shared_ptr<dravik::MountedElement> mounted;
} seen;

dravik::Node dispatch_root() {
    using dravik::el;
    return el("div")
        .attr("id", "outer")
        .on("click", [] { seen.calls.push_back("outer"); })
        .child(el("button")
                   .attr("id", "inner")
                   .on("click",
                       [](dravik::Event& e) {
                           seen.calls.push_back("inner");
                           if (seen.stop) e.stop_propagation();
                           if (seen.prevent) e.prevent_default();
                           if (seen.inside) seen.inside();
                       })
                   .on("resize", [] { seen.calls.push_back("resize"); })
                   .on("drop",
                       [](dravik::Event& e) {
                           const auto& drag = e.data<dravik::DragData>();
                           for (const auto& f : drag.data_transfer.files)
                               seen.dropped.push_back(f.path);
                           for (const auto& f : drag.files())
                               seen.native_files.push_back(f->path().string());
                       })
                   .on("mounted", [](dravik::Event& e) {
                       seen.mounted = e.data<dravik::MountedData>().element;
                   }));
}

class DispatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        seen = Seen{};
        harness = std::make_unique<test::AppHarness>(
            std::make_unique<dravik::VirtualDom>(dispatch_root), Config{});
        harness->ipc(1, "initialize");
        ASSERT_TRUE(page.connect(window().edits->edits_url(), window().edits->server_key_text()));
        auto batch = page.receive();
        ASSERT_TRUE(batch);
        page.apply(*batch);
        page.ack();
        inner = *page.dom.find("button", "id", "inner");
    }
    WebviewInstance& window() { return *harness->app->find_webview(1); }

    // The page's blocking request for one event; the body of the answer.
    std::string sync_event(const std::optional<std::string>& json) {
        Request request{"POST", "dravik://index.html//__events", "//__events", {}, {}};
        request.headers.emplace_back("Content-Type", "application/json");
        if (json) request.headers.emplace_back("dravik-data", base64::encode(*json));
        auto answer = std::make_shared<std::optional<Response>>();
        harness->layer.callbacks.at(1).serve(
            request, Responder([answer](Response r) { *answer = std::move(r); }));
        if (!*answer) return "no answer";
        EXPECT_EQ((*answer)->status, 200u);
        EXPECT_TRUE((*answer)->headers.empty());
        return std::string((*answer)->body.begin(), (*answer)->body.end());
    }
    std::string click(dravik::ElementId element, bool bubbles) {
        return sync_event(
            Json{{"name", "click"}, {"element", element}, {"data", mouse()}, {"bubbles", bubbles}}
                .dump());
    }
    static Json mouse() {
        return {{"alt_key", false}, {"button", 0},       {"buttons", 1},      {"client_x", 1},
                {"client_y", 2},    {"ctrl_key", false}, {"meta_key", false}, {"offset_x", 0},
                {"offset_y", 0},    {"page_x", 1},       {"page_y", 2},       {"screen_x", 1},
                {"screen_y", 2},    {"shift_key", false}};
    }

    std::unique_ptr<test::AppHarness> harness;
    test::PageClient page;
    dravik::ElementId inner = 0;
};

TEST_F(DispatchTest, TheSynchronousRoadRunsTheListenersAndAnswersWhetherTheDefaultWasPrevented) {
    struct Case {
        const char* what;
        bool bubbles, stop, prevent;
        std::vector<std::string> calls;
        const char* answer;
    };
    const Case cases[] = {
        {"bubbling", true, false, false, {"inner", "outer"}, R"({"preventDefault":false})"},
        {"stopped", true, true, false, {"inner"}, R"({"preventDefault":false})"},
        {"not bubbling", false, false, false, {"inner"}, R"({"preventDefault":false})"},
        {"prevented", true, false, true, {"inner", "outer"}, R"({"preventDefault":true})"},
    };
    for (const auto& c : cases) {
        seen.calls.clear();
        seen.stop = c.stop;
        seen.prevent = c.prevent;
        EXPECT_EQ(click(inner, c.bubbles), c.answer) << c.what;
        EXPECT_EQ(seen.calls, c.calls) << c.what;
    }
    seen.calls.clear();
    EXPECT_EQ(click(9999, true), R"({"preventDefault":false})") << "a removed element";
    EXPECT_TRUE(seen.calls.empty());
}

TEST_F(DispatchTest, AnEventThatDoesNotReadIsLoggedWithoutWhatThePageSentAndAnsweredFalse) {
    kv::test::LogCapture log("dravik_desktop::webview");
    const std::string secret =
        R"({"name":"beforeinput","element":1,"data":{"v":"hunter2"},"bubbles":true})";
    EXPECT_EQ(sync_event(secret), R"({"preventDefault":false})");
    EXPECT_EQ(sync_event(std::nullopt), R"({"preventDefault":false})");
    const auto lines = log.texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with(
        "error Error parsing user_event: \"Failed to deserialize event data for event "
        "beforeinput:  Unknown event type: beforeinput"))
        << lines[0];
    EXPECT_NE(lines[0].find("Contents: Ok(\"\")"), std::string::npos);
    EXPECT_NE(lines[0].find("\"dravik-data\": <"), std::string::npos) << "the header is named";
    EXPECT_EQ(lines[0].find(base64::encode(secret)), std::string::npos) << "not its value";
    EXPECT_TRUE(
        lines[1].starts_with("error Error parsing user_event: \"dravik-data header not set\""))
        << lines[1];
    EXPECT_TRUE(seen.calls.empty());
}

TEST_F(DispatchTest, IpcEventsRunAtOnceButNeverInsideAnotherDispatch) {
    kv::test::LogCapture log("dravik_desktop::webview");
    auto& ipc = harness->layer.callbacks.at(1).ipc;
    const std::string resize = Json{
        {"method", "user_event"},
        {"params",
         {{"name", "resize"},
          {"element", inner},
          {"data", {{"border_box_size", {1, 2}}, {"content_box_size", {1, 2}}}},
          {"bubbles", false}}}}.dump();
    ipc(resize);
    EXPECT_EQ(seen.calls, std::vector<std::string>{"resize"}) << "handled at once";

    seen.calls.clear();
    seen.inside = [&] { ipc(resize); };
    EXPECT_EQ(click(inner, true), R"({"preventDefault":false})");
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"inner", "outer"})) << "not inside the click";
    seen.inside = nullptr;
    harness->drain();
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"inner", "outer", "resize"}));

    ipc(R"({"method":"user_event","params":{"name":"resize","element":null,"data":{},"bubbles":false}})");
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_TRUE(
        log.texts()[0].starts_with("error Failed to parse async user_event: invalid type: null"))
        << log.texts()[0];
}

TEST_F(DispatchTest, DroppedFilesGetTheNativePathThatEndsWithThem) {
    window().desktop->native_files.native_drag_paths = {"/home/u/Shows/a.kvproject", "/tmp/b.txt",
                                                        "/srv/b.txt"};
    Json file = {{"size", 1}, {"last_modified", 0}, {"content_type", ""}};
    Json files = Json::array();
    // Two files of one name take one dragged path each.
    for (const char* path : {"b.txt", "Shows/a.kvproject", "c.txt", "a", "b.txt", "b.txt"}) {
        file["path"] = path;
        files.push_back(file);
    }
    sync_event(Json{
        {"name", "drop"},
        {"element", inner},
        {"data",
         {{"mouse", mouse()},
          {"data_transfer",
           {{"items", Json::array()},
            {"files", files},
            {"effect_allowed", "all"},
            {"drop_effect", "copy"}}}}},
        {"bubbles",
         true}}.dump());
    EXPECT_EQ(seen.dropped, (std::vector<std::string>{"/tmp/b.txt", "/home/u/Shows/a.kvproject",
                                                      "c.txt", "a", "/srv/b.txt", "b.txt"}));
    EXPECT_EQ(seen.native_files,
              (std::vector<std::string>{"/home/u/Shows/a.kvproject", "/tmp/b.txt", "/srv/b.txt"}))
        << "a listener's files are the dragged paths, whatever the page names";
}

dravik::Task<void> measure(std::shared_ptr<dravik::MountedElement> element,
                           std::optional<dravik::MountedResult<dravik::Rect>>* out) {
    *out = co_await element->client_rect();
}

TEST_F(DispatchTest, AMountedElementIsMeasuredByAScriptOfThePage) {
    sync_event(Json{{"name", "mounted"}, {"element", inner}, {"data", nullptr}, {"bubbles", false}}
                   .dump());
    ASSERT_TRUE(seen.mounted);
    EXPECT_EQ(seen.mounted->id(), inner);
    auto& view = *harness->layer.pages.at(1);
    struct Case {
        Json answer;
        std::optional<dravik::Rect> rect;
        const char* error;
    };
    const Case cases[] = {
        {Json{{"type", "GetClientRect"}, {"origin", {10, 20.5}}, {"size", {300, 40}}},
         dravik::Rect{{10, 20.5}, {300, 40}}, ""},
        {Json::parse("[[1,2],[3,4]]"), dravik::Rect{{1, 2}, {3, 4}}, ""},
        {Json(), std::nullopt, "Failed to query the element"},
        {Json{{"origin", {1, 2}}}, std::nullopt, "Error deserializing query result: "},
    };
    std::uint64_t query = 0;
    for (const auto& c : cases) {
        std::optional<dravik::MountedResult<dravik::Rect>> result;
        auto& w = window();
        w.dom->in_scope(w.dom->root_scope(),
                        [&] { dravik::spawn(measure(seen.mounted, &result)); });
        ASSERT_TRUE(harness->drain_until([&] { return !view.pending.empty(); }));
        EXPECT_EQ(view.ran.back(), query_wrapper(query, 0,
                                                 "return window.pageBridge.getClientRect(" +
                                                     std::to_string(inner) + ");"));
        view.finish_scripts();
        harness->ipc(1, "query",
                     Json{{"id", query++},
                          {"generation", 0},
                          {"data", {{"method", "return"}, {"data", c.answer}}}});
        ASSERT_TRUE(harness->drain_until([&] { return result.has_value(); })) << c.answer;
        if (c.rect) {
            ASSERT_TRUE(*result) << c.answer;
            EXPECT_EQ(**result, *c.rect);
        } else {
            ASSERT_FALSE(*result) << c.answer;
            EXPECT_TRUE(result->error().text().starts_with(c.error)) << result->error().text();
        }
    }
}

TEST(ElementScriptTest, NumbersAndOptionsAreWrittenAsThePageReadsThem) {
    const std::pair<double, const char*> numbers[] = {
        {0, "0"},     {240.5, "240.5"},   {-3, "-3"},           {1e21, "1000000000000000000000"},
        {0.1, "0.1"}, {1.0 / 0.0, "inf"}, {-1.0 / 0.0, "-inf"}, {std::nan(""), "NaN"},
    };
    for (const auto& [value, text] : numbers)
        EXPECT_EQ(script_number(value), text);
    EXPECT_EQ(
        scroll_to_script(7, {dravik::ScrollBehavior::Smooth, dravik::ScrollAlignment::Start,
                             dravik::ScrollAlignment::Nearest}),
        R"(return window.pageBridge.scrollTo(7, {"behavior":"smooth","vertical":"start","horizontal":"nearest"});)");
    EXPECT_EQ(scroll_script(3, 0, 240.5, dravik::ScrollBehavior::Instant),
              R"(return window.pageBridge.scroll(3, 0, 240.5, "instant");)");
}

TEST(NativePathTest, APathEndsWithWholeComponents) {
    const std::vector<std::filesystem::path> native = {"/tmp/ab.txt", "/srv/x/b.txt", "/b.txt"};
    EXPECT_EQ(native_path_for(native, "b.txt"), std::filesystem::path("/srv/x/b.txt"));
    EXPECT_EQ(native_path_for(native, "x/b.txt"), std::filesystem::path("/srv/x/b.txt"));
    EXPECT_EQ(native_path_for(native, "ab.txt"), std::filesystem::path("/tmp/ab.txt"));
    EXPECT_EQ(native_path_for(native, "y/b.txt"), std::nullopt);
    EXPECT_EQ(native_path_for(native, ""), std::nullopt);
    EXPECT_EQ(native_path_for({}, "b.txt"), std::nullopt);
}

}  // namespace
}  // namespace kv::shell
