// Script evaluation through the document: send, receive, join, and the failures.
#include <gtest/gtest.h>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_app.hpp"

using namespace dravik;
using namespace dravik::test;

namespace {

Node empty_root() {
    return placeholder();
}

struct Outcome {
    std::vector<Json> messages;
    std::optional<EvalResult<Json>> result;
};

Task<void> converse(Outcome* out) {
    Eval e = eval("let x = await dravik.recv(); dravik.send(x + 1); return 'done';");
    (void)e.send(41);
    auto m = co_await e.recv();
    if (m) out->messages.push_back(*m);
    out->result = co_await e.join();
}

TEST(DocumentTest, AScriptExchangesValuesAndEndsWithAResult) {
    TestApp app(empty_root);
    Outcome out;
    app.dom.in_scope(app.dom.root_scope(), [&] { spawn(converse(&out)); });
    app.update();
    ASSERT_EQ(app.document->evaluations().size(), 1u);
    auto& evaluation = *app.document->evaluations()[0];
    EXPECT_EQ(evaluation.received(), (std::vector<Json>{41}));
    evaluation.send(42);
    app.update();
    EXPECT_EQ(out.messages, (std::vector<Json>{42}));
    EXPECT_FALSE(out.result.has_value());
    evaluation.finish("done");
    app.update();
    ASSERT_TRUE(out.result && out.result->ok());
    EXPECT_EQ(out.result->value(), "done");
}

struct Pair {
    double x = 0, y = 0;
};
void from_json(const Json& j, Pair& p) {
    if (!j.is_array() || j.size() != 2) throw std::runtime_error("not a pair");
    p.x = j.at(0).get<double>();
    p.y = j.at(1).get<double>();
}

Task<void> typed(EvalResult<Pair>* out) {
    *out = co_await eval("return [1, 2]").join_as<Pair>();
}

TEST(DocumentTest, TypedResultsFailWithDeserializeWhenTheyDoNotFit) {
    struct Case {
        Json answer;
        bool ok;
    };
    for (const auto& c : {Case{Json::array({1, 2.5}), true}, Case{Json::array({1, 2, 3}), false},
                          Case{nullptr, false}}) {
        TestApp app(empty_root);
        EvalResult<Pair> out = kv::Err<EvalError>{{}};
        app.document->on_evaluate([&](FakeDocument::Evaluation& e) { e.finish(c.answer); });
        app.dom.in_scope(app.dom.root_scope(), [&] { spawn(typed(&out)); });
        app.update();
        EXPECT_EQ(out.ok(), c.ok) << c.answer.dump();
        if (c.ok) {
            EXPECT_EQ(out->y, 2.5);
        } else {
            EXPECT_EQ(out.error().kind, EvalError::Kind::Deserialize);
        }
    }
}

Task<void> failing(std::vector<EvalResult<Json>>* out) {
    Eval e = eval("throw 1");
    out->push_back(co_await e.join());
    out->push_back(co_await e.join());
    out->push_back(co_await e.recv());
}

TEST(DocumentTest, FailuresCarryTheTextsOfTheShellsQueryErrors) {
    TestApp app(empty_root);
    std::vector<EvalResult<Json>> out;
    app.document->on_evaluate([](FakeDocument::Evaluation& e) { e.fail("Error running JS: 1"); });
    app.dom.in_scope(app.dom.root_scope(), [&] { spawn(failing(&out)); });
    app.update();
    ASSERT_EQ(out.size(), 2u) << "a failed script keeps its channel open: recv waits";
    EXPECT_EQ(out[0].error().text, "Error receiving query result: \"Error running JS: 1\"");
    EXPECT_EQ(out[1].error().text, "Error receiving query result: oneshot canceled");
    app.document->evaluations()[0]->drop();
    app.update();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].error().text, "Error receiving query result: Receive channel closed");
    for (const auto& r : out)
        EXPECT_EQ(r.error().kind, EvalError::Kind::Communication);
}

Task<void> listen_on(Outcome* out) {
    Eval e = eval("dravik.send(1); return 0;");
    out->result = co_await e.join();
    for (;;) {
        auto m = co_await e.recv();
        if (!m) {
            out->messages.push_back(m.error().text);
            co_return;
        }
        out->messages.push_back(*m);
    }
}

// The page's side stays open after the result until the page lets it go; a query dropped
// before its result never gets one.
TEST(DocumentTest, MessagesFlowAfterTheResultUntilThePageDropsTheQuery) {
    TestApp app(empty_root);
    Outcome out;
    app.dom.in_scope(app.dom.root_scope(), [&] { spawn(listen_on(&out)); });
    app.update();
    auto& evaluation = *app.document->evaluations()[0];
    evaluation.send(1);
    evaluation.finish(0);
    evaluation.send(2);
    app.update();
    ASSERT_TRUE(out.result && out.result->ok());
    EXPECT_EQ(out.messages, (std::vector<Json>{1, 2}));
    evaluation.drop();
    evaluation.send(3);
    app.update();
    EXPECT_EQ(out.messages,
              (std::vector<Json>{1, 2, "Error receiving query result: Receive channel closed"}));

    Outcome never;
    app.dom.in_scope(app.dom.root_scope(), [&] { spawn(listen_on(&never)); });
    app.update();
    app.document->evaluations()[1]->drop();
    app.update();
    ASSERT_TRUE(never.result.has_value());
    EXPECT_EQ(never.result->error().text, "Error receiving query result: oneshot canceled");
}

TEST(DocumentTest, WithoutADocumentEvaluationFailsAtOnce) {
    VirtualDom dom(empty_root);
    TestDom page;
    dom.rebuild(page);
    std::optional<EvalResult<Json>> out;
    dom.in_scope(dom.root_scope(), [&] {
        spawn([](std::optional<EvalResult<Json>>* o) -> Task<void> {
            *o = co_await eval("1").join();
        }(&out));
    });
    dom.run_until_idle();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->error().kind, EvalError::Kind::NoDocument);
}

}  // namespace
