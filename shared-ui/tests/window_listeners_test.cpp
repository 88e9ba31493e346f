// The window-listener hook: installation under a fresh key, reinstallation under the same key at
// a new page generation, teardown with the component.
#include "shared-ui/window_listeners.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "dravik/testing/test_app.hpp"

namespace kv::shared_ui {
namespace {

using dravik::Eval;
using dravik::Json;
using dravik::Node;
using dravik::Signal;
using dravik::Task;
using dravik::test::FakeDocument;
using dravik::test::TestApp;

using Log = std::vector<std::string>;

Task<void> collect(Eval eval, Log* log) {
    for (;;) {
        auto message = co_await eval.recv();
        if (!message) {
            log->push_back("ended");
            co_return;
        }
        log->push_back(message->dump());
    }
}

struct Scene {
    Log log;
    std::string key;
    std::uint32_t page_generation = 0;
    // Renders the listening component again, as the shell's root does at a new generation.
    std::optional<Signal<std::uint32_t>> render;
    std::optional<Signal<bool>> shown;
};
Scene* scene = nullptr;

struct ListeningProps {
    std::uint32_t render = 0;
    bool operator==(const ListeningProps&) const = default;
};

Node listening(const ListeningProps&) {
    Log* log = &scene->log;
    scene->key = use_window_listeners([log](Eval e) { return collect(std::move(e), log); });
    return dravik::el("div");
}

Node root() {
    auto render = dravik::use_signal([] { return std::uint32_t{0}; });
    auto shown = dravik::use_signal([] { return true; });
    scene->render = render;
    scene->shown = shown;
    if (!shown.read()) return dravik::placeholder();
    return dravik::component(listening, ListeningProps{render.read()}, "listening");
}

std::uint32_t host_generation() {
    return scene->page_generation;
}

// The shell's page generation rises, and its root renders the tree again.
void new_page_generation(TestApp& app, std::uint32_t generation) {
    scene->page_generation = generation;
    scene->render->set(generation);
    app.update();
}

struct WindowListenersTest : ::testing::Test {
    Scene s;
    void SetUp() override { scene = &s; }
    void TearDown() override { scene = nullptr; }
    // A host whose generation the test moves; the first render sees 0 either way.
    static void host(TestApp& app) {
        app.dom.provide_root_context(dravik::PageGeneration{&host_generation});
    }
    FakeDocument::Evaluation& evaluation(TestApp& app, std::size_t i) {
        return *app.document->evaluations().at(i);
    }
};

TEST_F(WindowListenersTest, TheFirstRenderInstallsUnderAFreshKeyAndReadsTheMessages) {
    TestApp app(root);
    host(app);
    ASSERT_EQ(app.document->evaluations().size(), 1u);
    EXPECT_TRUE(std::regex_match(s.key, std::regex("[0-9a-f]{8}_[0-9a-f]{4}_4[0-9a-f]{3}_[89ab]"
                                                   "[0-9a-f]{3}_[0-9a-f]{12}")))
        << s.key;
    EXPECT_EQ(evaluation(app, 0).script(), window_listeners_script(s.key));
    EXPECT_EQ(evaluation(app, 0).script().rfind("const K = \"" + s.key + "\";\n", 0), 0u);

    evaluation(app, 0).send(Json{{"type", "keyup"}, {"code", "KeyA"}});
    evaluation(app, 0).send(Json{{"type", "mouseup"}, {"button", 0}});
    app.update();
    EXPECT_EQ(s.log,
              (Log{R"({"code":"KeyA","type":"keyup"})", R"({"button":0,"type":"mouseup"})"}));

    // A render at the same generation installs nothing more.
    const std::string key = s.key;
    s.render->set(5);  // renders again, at the same page generation
    app.update();
    EXPECT_EQ(app.document->evaluations().size(), 1u);
    EXPECT_EQ(s.key, key);
}

TEST_F(WindowListenersTest, ANewPageGenerationReinstallsUnderTheSameKey) {
    TestApp app(root);
    host(app);
    const std::string key = s.key;
    new_page_generation(app, 1);
    ASSERT_EQ(app.document->evaluations().size(), 2u);
    EXPECT_EQ(s.key, key);
    EXPECT_EQ(evaluation(app, 1).script(), evaluation(app, 0).script());

    // Only the new installation's channel is read: the old reader was cancelled.
    evaluation(app, 0).send(Json{{"type", "keyup"}, {"code", "Old"}});
    evaluation(app, 1).send(Json{{"type", "keyup"}, {"code", "New"}});
    app.update();
    EXPECT_EQ(s.log, (Log{R"({"code":"New","type":"keyup"})"}));
}

TEST_F(WindowListenersTest, LeavingTheTreeStopsTheReaderAndTakesTheSetDown) {
    TestApp app(root);
    host(app);
    const std::string key = s.key;
    new_page_generation(app, 3);  // the teardown must stop the newest reader, not the first one
    s.shown->set(false);
    app.update();
    ASSERT_EQ(app.document->evaluations().size(), 3u);
    EXPECT_EQ(evaluation(app, 2).script(), remove_window_listeners_script(key));
    evaluation(app, 1).send(Json{{"type", "keyup"}, {"code", "Late"}});
    app.update();
    EXPECT_TRUE(s.log.empty());
}

Node bare_root() {
    return dravik::placeholder();
}

TEST(WindowListenersGuardTest, OnlyTheGuardHoldingTheKeyTearsDown) {
    TestApp app(bare_root);
    app.dom.in_scope(app.dom.root_scope(), [] {
        std::optional<WindowListeners> first;
        first.emplace("k_1", dravik::TaskHandle{});
        WindowListeners second(std::move(*first));
        EXPECT_FALSE(first->key().has_value());
        first.reset();  // its key was taken: nothing to do
        EXPECT_EQ(second.key(), "k_1");
    });
    ASSERT_EQ(app.document->evaluations().size(), 1u);
    EXPECT_EQ(app.document->evaluations()[0]->script(), remove_window_listeners_script("k_1"));
}

}  // namespace
}  // namespace kv::shared_ui
