// Queries on fake windows: the registry's ids, the page's messages and what each does to a
// query, the scripts the shell hands the page, and the rule that binds a query to the page
// generation it was made for.
#include "desktop-shell/query.hpp"

#include <gtest/gtest.h>

#include "desktop-shell/testing/fake_window.hpp"
#include "desktop-shell/testing/page_client.hpp"
#include "dravik/dravik.hpp"
#include "log/testing/log_capture.hpp"

namespace kv::shell {
namespace {

using Method = QueryResultData::Method;

Json message(std::uint64_t id, std::uint32_t generation, Json data) {
    return Json{{"id", id}, {"generation", generation}, {"data", std::move(data)}};
}
Json returned(Json value) {
    return Json{{"method", "return"}, {"data", std::move(value)}};
}

TEST(QueryRegistryTest, IdsReuseTheLastFreedOneAndStartAgainWhenEmptied) {
    QueryRegistry registry;
    auto state = [] { return std::make_shared<QueryState>(); };
    EXPECT_EQ(registry.insert(state()), 0u);
    EXPECT_EQ(registry.insert(state()), 1u);
    EXPECT_EQ(registry.insert(state()), 2u);
    QueryResultData drop{Method::Drop, {}};
    EXPECT_EQ(registry.apply(0, drop), QueryRegistry::Applied::Done);
    EXPECT_EQ(registry.apply(2, drop), QueryRegistry::Applied::Done);
    EXPECT_EQ(registry.insert(state()), 2u);
    EXPECT_EQ(registry.insert(state()), 0u);
    EXPECT_EQ(registry.insert(state()), 3u);
    EXPECT_EQ(registry.size(), 4u);
    for (std::uint64_t id : {5u, 99u})
        EXPECT_EQ(registry.apply(id, drop), QueryRegistry::Applied::NoSlot) << id;
    registry.clear(1);
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_EQ(registry.generation(), 1u);
    EXPECT_EQ(registry.insert(state()), 0u);
    EXPECT_EQ(registry.apply(3, drop), QueryRegistry::Applied::NoSlot) << "vacant after emptying";
}

TEST(QueryMessageTest, OnlyWholeMessagesOfTheFourKindsRead) {
    struct Case {
        const char* params;
        std::optional<Method> method;
        Json data;
    };
    const Case cases[] = {
        {R"({"id":3,"generation":1,"data":{"method":"return","data":[1,2]}})", Method::Return,
         Json::parse("[1,2]")},
        {R"({"id":3,"generation":1,"data":{"method":"return"}})", Method::Return, Json()},
        {R"({"id":3,"generation":1,"extra":0,"data":{"method":"send","data":"x","more":1}})",
         Method::Send, Json("x")},
        {R"([3,{"method":"return_error","data":"bad"},1])", Method::ReturnError, Json("bad")},
        {R"({"id":3,"generation":1,"data":{"method":"drop"}})", Method::Drop, Json()},
        {R"({"id":3,"generation":1,"data":{"method":"send"}})", std::nullopt, {}},
        {R"({"id":3,"generation":1,"data":{"method":"return_error"}})", std::nullopt, {}},
        {R"({"id":3,"generation":1,"data":{"method":"Return","data":1}})", std::nullopt, {}},
        {R"({"id":3,"generation":1,"data":{"data":1}})", std::nullopt, {}},
        {R"({"id":-3,"generation":1,"data":{"method":"drop"}})", std::nullopt, {}},
        {R"({"id":3.0,"generation":1,"data":{"method":"drop"}})", std::nullopt, {}},
        {R"({"id":"3","generation":1,"data":{"method":"drop"}})", std::nullopt, {}},
        {R"({"id":3,"data":{"method":"drop"}})", std::nullopt, {}},
        {R"({"generation":1,"data":{"method":"drop"}})", std::nullopt, {}},
        {R"([3,{"method":"drop"}])", std::nullopt, {}},
        {R"("drop")", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        auto read = read_query_result(Json::parse(c.params));
        ASSERT_EQ(read.has_value(), c.method.has_value()) << c.params;
        if (!read) continue;
        EXPECT_EQ(read->id, 3u) << c.params;
        EXPECT_EQ(read->generation, 1u) << c.params;
        EXPECT_EQ(read->data.method, *c.method) << c.params;
        EXPECT_EQ(read->data.data, c.data) << c.params;
    }
}

TEST(QueryScriptTest, TheScriptStandsInTheWrapperAsALiteralThatReadsBackAsIt) {
    struct Case {
        std::string script;
        const char* literal;
    };
    const Case cases[] = {
        {"return \"a\";\nx", R"("return \"a\";\nx")"},
        {"a\\b\tc\rd", R"("a\\b\tc\rd")"},
        {std::string("\0"
                     "1",
                     2),
         R"("\u{0}1")"},
        {"it's caf\xC3\xA9", "\"it's caf\xC3\xA9\""},
        {"e\xCC\x81", R"("e\u{301}")"},  // a combining accent (Grapheme_Extend)
        {"a\xE2\x80\xA8"
         "b",
         R"("a\u{2028}b")"},  // line separator
        {"\x7f", R"("\u{7f}")"},
        {"a b", R"("a b")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(script_literal(c.script), c.literal) << c.script;
    const std::string wrapper = query_wrapper(7, 2, "return 1;");
    EXPECT_TRUE(wrapper.starts_with("(function(){let dravik = window.openQuery(7, 2);")) << wrapper;
    EXPECT_NE(wrapper.find(R"(new AsyncFunction("dravik", "return 1;"))"), std::string::npos);
    EXPECT_TRUE(wrapper.ends_with("})();")) << wrapper;
}

TEST(QueryErrorTest, EachCaseHasItsText) {
    EXPECT_EQ((QueryError{QueryError::Kind::Recv, "oneshot canceled"}.text()),
              "Error receiving query result: oneshot canceled");
    EXPECT_EQ((QueryError{QueryError::Kind::Send, "x"}.text()),
              "Error sending message to query: x");
    EXPECT_EQ((QueryError{QueryError::Kind::Deserialize, "y"}.text()),
              "Error deserializing query result: y");
    EXPECT_EQ(QueryError{}.text(), "Query has already been resolved");
}

dravik::Node plain_root() {
    return dravik::el("p").child(dravik::text("page"));
}

class QueryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        harness = std::make_unique<test::AppHarness>(
            std::make_unique<dravik::VirtualDom>(plain_root), Config{});
        attach();
    }
    WebviewInstance& window() { return *harness->app->find_webview(1); }
    test::FakePage& view() { return *harness->layer.pages.at(1); }
    // A page loads: "initialize", its connection, the first batch applied.
    void attach() {
        harness->ipc(1, "initialize");
        page = std::make_unique<test::PageClient>();
        ASSERT_TRUE(page->connect(window().edits->edits_url(), window().edits->server_key_text()));
        auto batch = page->receive();
        ASSERT_TRUE(batch);
        page->apply(*batch);
        page->ack();
        ASSERT_TRUE(harness->drain_until([&] { return !window().edits->in_flight(); }));
    }
    // The page has run every script handed to it so far.
    void run_scripts() {
        ASSERT_TRUE(harness->drain_until([&] { return !view().pending.empty(); }));
        view().finish_scripts();
        harness->drain();
    }
    using Polled = std::optional<kv::Result<Json, QueryError>>;
    static std::string error_of(const Polled& p) {
        return p && !*p ? p->error().text() : std::string("no error");
    }

    std::unique_ptr<test::AppHarness> harness;
    std::unique_ptr<test::PageClient> page;
};

TEST_F(QueryTest, ValuesFlowBothWaysAndTheFirstResultStands) {
    PageQuery query = new_query("return await dravik.recv();", window().desktop);
    EXPECT_EQ(query.id(), 0u);
    run_scripts();
    EXPECT_EQ(view().ran.back(), query_wrapper(0, 0, "return await dravik.recv();"));

    dravik::Waker none;
    EXPECT_FALSE(query.poll_message(none)) << "nothing sent yet";
    harness->ipc(1, "query", message(0, 0, {{"method", "send"}, {"data", {{"n", 1}}}}));
    harness->ipc(1, "query", message(0, 0, {{"method", "send"}}));  // no data: dropped
    auto first = query.poll_message(none);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, (Json{{"n", 1}}));
    EXPECT_FALSE(query.poll_message(none));

    ASSERT_TRUE(query.send(Json{{"a", {1, 2}}}));
    run_scripts();
    EXPECT_EQ(view().ran.back(), R"(window.findQuery(0).deliver({"a":[1,2]});)");

    EXPECT_FALSE(query.poll_result(none));
    harness->ipc(1, "query", message(0, 0, returned("first")));
    harness->ipc(1, "query", message(0, 0, returned("second")));
    auto result = query.poll_result(none);
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, "first");
    EXPECT_EQ(error_of(query.poll_result(none)), "Error receiving query result: oneshot canceled");

    // The page lets it go: its id is free and its messages end.
    harness->ipc(1, "query", message(0, 0, {{"method", "drop"}}));
    EXPECT_EQ(error_of(query.poll_message(none)),
              "Error receiving query result: Receive channel closed");
    EXPECT_EQ(new_query("1", window().desktop).id(), 0u);
}

TEST_F(QueryTest, AFailedScriptIsAReceiveErrorWithThePagesTextAsJson) {
    PageQuery query = new_query("throw 1", window().desktop);
    run_scripts();
    harness->ipc(1, "query",
                 message(0, 0, {{"method", "return_error"}, {"data", "Error running JS: 1"}}));
    dravik::Waker none;
    EXPECT_EQ(error_of(query.poll_result(none)),
              "Error receiving query result: \"Error running JS: 1\"");
}

TEST_F(QueryTest, MessagesForVacantOrUnknownIdsChangeNothing) {
    PageQuery query = new_query("x", window().desktop);
    run_scripts();
    for (std::uint64_t id : {1u, 5u, 1000u})
        harness->ipc(1, "query", message(id, 0, returned(id)));
    dravik::Waker none;
    EXPECT_FALSE(query.poll_result(none));
    EXPECT_EQ(window().desktop->queries()->size(), 1u);
}

TEST_F(QueryTest, AQueryBelongsToThePageGenerationItWasMadeFor) {
    PageQuery old = new_query("return 1;", window().desktop);
    run_scripts();

    harness->app->recover_webview(1);
    harness->drain();
    const std::size_t scripts = view().ran.size();
    PageQuery during = new_query("return 2;", window().desktop);
    harness->drain();
    EXPECT_EQ(view().ran.size(), scripts) << "no script while the page is being recovered";
    harness->ipc(1, "query", message(0, 0, returned("lost")));
    EXPECT_EQ(window().desktop->queries()->size(), 2u);

    attach();  // the new page: generation 1, the registry emptied
    dravik::Waker none;
    for (PageQuery* q : {&old, &during}) {
        EXPECT_EQ(error_of(q->poll_result(none)), "Error receiving query result: oneshot canceled");
        EXPECT_EQ(error_of(q->poll_message(none)),
                  "Error receiving query result: Receive channel closed");
        auto sent = q->send(1);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().text(), "Query has already been resolved");
    }

    PageQuery fresh = new_query("return 3;", window().desktop);
    EXPECT_EQ(fresh.id(), 0u);
    EXPECT_EQ(fresh.generation(), 1u);
    run_scripts();
    EXPECT_EQ(view().ran.back(), query_wrapper(0, 1, "return 3;"));
    // An answer of the old page for id 0 does not reach the new query 0.
    harness->ipc(1, "query", message(0, 0, returned("old page")));
    EXPECT_FALSE(fresh.poll_result(none));
    harness->ipc(1, "query", message(0, 1, returned("new page")));
    auto result = fresh.poll_result(none);
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, "new page");
}

TEST_F(QueryTest, AMessageThatGivesAKeyTwiceIsDroppedQuietly) {
    kv::test::LogCapture log("dravik_desktop::webview");
    PageQuery query = new_query("return 1;", window().desktop);
    run_scripts();
    harness->layer.callbacks.at(1).ipc(
        R"({"method":"query","params":{"id":0,"generation":0,"data":)"
        R"({"method":"return","data":"first","data":"second"}}})");
    harness->drain();
    EXPECT_EQ(log.texts(), std::vector<std::string>{});
    dravik::Waker none;
    EXPECT_FALSE(query.poll_result(none)) << "neither value reached the query";
}

TEST_F(QueryTest, AScriptThePageRefusesIsLoggedAndStaysRegistered) {
    kv::test::LogCapture log("dravik_desktop::query");
    PageQuery query = new_query("return 1;", window().desktop);
    ASSERT_TRUE(harness->drain_until([&] { return !view().pending.empty(); }));
    auto scripts = std::move(view().pending);
    view().pending.clear();
    for (auto& s : scripts)
        s.done(kv::Err{std::string("the view said no")});
    harness->drain();
    EXPECT_EQ(log.texts(), std::vector<std::string>{"warning Query error: the view said no"});
    EXPECT_EQ(window().desktop->queries()->size(), 1u);
}

TEST_F(QueryTest, AnEvaluationDroppedAtOnceLivesUntilThePageLetsItGo) {
    {
        auto& w = window();
        w.dom->in_scope(w.dom->root_scope(), [] { (void)dravik::eval("document.title = 'x';"); });
    }
    run_scripts();
    EXPECT_EQ(view().ran.back(), query_wrapper(0, 0, "document.title = 'x';"));
    EXPECT_EQ(window().desktop->queries()->size(), 1u);
    harness->ipc(1, "query", message(0, 0, returned(nullptr)));
    EXPECT_EQ(window().desktop->queries()->size(), 1u) << "answered, still held by the page";
    harness->ipc(1, "query", message(0, 0, {{"method", "drop"}}));
    EXPECT_EQ(window().desktop->queries()->size(), 0u);
}

dravik::Task<void> evaluate_twice(std::optional<dravik::EvalResult<Json>>* got,
                                  std::optional<dravik::EvalResult<Json>>* result) {
    auto e = dravik::eval("dravik.send(await dravik.recv()); return 2;");
    (void)e.send(41);
    *got = co_await e.recv();
    *result = co_await e.join();
}

TEST_F(QueryTest, AComponentsEvaluationSendsReceivesAndJoins) {
    std::optional<dravik::EvalResult<Json>> got, result;
    auto& w = window();
    w.dom->in_scope(w.dom->root_scope(), [&] { dravik::spawn(evaluate_twice(&got, &result)); });
    ASSERT_TRUE(harness->drain_until([&] { return view().pending.size() >= 2; }));
    EXPECT_EQ(view().pending[1].body, "window.findQuery(0).deliver(41);");
    view().finish_scripts();
    harness->ipc(1, "query", message(0, 0, {{"method", "send"}, {"data", 41}}));
    ASSERT_TRUE(harness->drain_until([&] { return got.has_value(); }));
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, 41);
    harness->ipc(1, "query", message(0, 0, returned(2)));
    ASSERT_TRUE(harness->drain_until([&] { return result.has_value(); }));
    ASSERT_TRUE(*result);
    EXPECT_EQ(**result, 2);
}

}  // namespace
}  // namespace kv::shell
