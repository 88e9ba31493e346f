// Signals, stores, memos and effects: who is woken, when, and how often.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_app.hpp"

using namespace dravik;
using namespace dravik::test;

namespace {

// Handles the tests reach into, published by the components on their first render.
struct Probe {
    std::vector<std::string> log;
    std::optional<Signal<int>> a, b, c;
    std::optional<Signal<bool>> flag;
    int renders = 0;
};
Probe* probe = nullptr;

class ReactiveTest : public ::testing::Test {
  protected:
    void SetUp() override { probe = &p; }
    void TearDown() override { probe = nullptr; }
    Probe p;
};

// One effect reads `a` and peeks `b`.
Node read_and_peek() {
    auto a = use_signal([] { return 0; });
    auto b = use_signal([] { return 0; });
    if (!probe->a) probe->a = a, probe->b = b;
    use_effect([a, b] {
        probe->log.push_back("run a=" + std::to_string(a.read()) +
                             " b=" + std::to_string(b.peek()));
    });
    return placeholder();
}

TEST_F(ReactiveTest, EffectRerunsOnlyForWhatItRead) {
    TestApp app(read_and_peek);
    app.update();
    EXPECT_EQ(p.log, (std::vector<std::string>{"run a=0 b=0"}));

    p.b->set(5);  // peeked: no run
    app.update();
    EXPECT_EQ(p.log.size(), 1u);

    p.a->set(1);
    app.update();
    EXPECT_EQ(p.log.back(), "run a=1 b=5");
    EXPECT_EQ(p.log.size(), 2u);
}

// An effect that reads `a` and writes it back, clamped to 10 at most.
Node clamping() {
    auto a = use_signal([] { return 0; });
    if (!probe->a) probe->a = a;
    use_effect([a] {
        const int seen = a.read();
        probe->log.push_back("run a=" + std::to_string(seen));
        if (seen > 10) a.set(10);
    });
    return placeholder();
}

TEST_F(ReactiveTest, AnEffectsOwnWriteDoesNotWakeItButOtherWritesStillDo) {
    TestApp app(clamping);
    p.a->set(15);
    app.update();
    EXPECT_EQ(p.log, (std::vector<std::string>{"run a=0", "run a=15"}))
        << "the clamp it wrote itself wakes it no more";
    EXPECT_EQ(p.a->peek(), 10);

    p.a->set(12);  // a writer elsewhere: the effect still reads `a`
    app.update();
    EXPECT_EQ(p.log, (std::vector<std::string>{"run a=0", "run a=15", "run a=12"}));
    EXPECT_EQ(p.a->peek(), 10);
}

// An effect that reads `b` only while `flag` is set.
Node branching() {
    auto flag = use_signal([] { return true; });
    auto a = use_signal([] { return 0; });
    auto b = use_signal([] { return 0; });
    if (!probe->flag) probe->flag = flag, probe->a = a, probe->b = b;
    use_effect([=] {
        int seen = flag.read() ? b.read() : a.read();
        probe->log.push_back(std::to_string(seen));
    });
    return placeholder();
}

TEST_F(ReactiveTest, EffectTriggersAreReplacedOnEveryRun) {
    TestApp app(branching);
    app.update();
    p.a->set(1);  // not read on this branch
    app.update();
    EXPECT_EQ(p.log.size(), 1u);

    p.flag->set(false);  // now reads a, no longer b
    app.update();
    EXPECT_EQ(p.log.size(), 2u);
    p.b->set(7);
    app.update();
    EXPECT_EQ(p.log.size(), 2u) << "b was read only on the branch no longer taken";
    p.a->set(2);
    app.update();
    EXPECT_EQ(p.log.back(), "2");
}

// Three effects, each reading its own signal.
Node three_effects() {
    auto a = use_signal([] { return 0; });
    auto b = use_signal([] { return 0; });
    auto c = use_signal([] { return 0; });
    if (!probe->a) probe->a = a, probe->b = b, probe->c = c;
    use_effect([a] { probe->log.push_back("E1 " + std::to_string(a.read())); });
    use_effect([b] { probe->log.push_back("E2 " + std::to_string(b.read())); });
    use_effect([c] { probe->log.push_back("E3 " + std::to_string(c.read())); });
    ++probe->renders;
    return placeholder();
}

TEST_F(ReactiveTest, EffectsRunAfterRenderInTheOrderTheyWereQueuedAndCoalesce) {
    TestApp app(three_effects);
    EXPECT_EQ(p.log, (std::vector<std::string>{"E1 0", "E2 0", "E3 0"})) << "creation order";
    p.log.clear();

    // Woken in reverse order, several times before the render point.
    p.c->set(1);
    p.b->set(1);
    p.c->set(2);
    p.a->set(1);
    p.a->set(3);
    EXPECT_TRUE(p.log.empty()) << "effects wait for the next render point";
    app.update();
    EXPECT_EQ(p.log, (std::vector<std::string>{"E3 2", "E2 1", "E1 3"}))
        << "one run each, in the order of their first wake, with the latest values";
    EXPECT_EQ(p.renders, 1) << "the component reads none of them";
}

// The first effect throws while `a` is 1; the second only logs.
Node throwing_effects() {
    auto a = use_signal([] { return 0; });
    auto b = use_signal([] { return 0; });
    if (!probe->a) probe->a = a, probe->b = b;
    use_effect([a] {
        if (a.read() == 1) throw std::runtime_error("effect failed");
        probe->log.push_back("E1 " + std::to_string(a.peek()));
    });
    use_effect([b] { probe->log.push_back("E2 " + std::to_string(b.read())); });
    return placeholder();
}

TEST_F(ReactiveTest, AThrowingEffectReachesTheLoopOwnerAndStopsNoOtherEffect) {
    TestApp app(throwing_effects);
    p.log.clear();
    p.a->set(1);
    p.b->set(1);
    EXPECT_THROW(app.update(), std::runtime_error);
    EXPECT_EQ(p.log, (std::vector<std::string>{"E2 1"})) << "the pass went on after the throw";

    p.log.clear();
    p.b->set(2);
    app.update();
    p.a->set(2);
    app.update();
    EXPECT_EQ(p.log, (std::vector<std::string>{"E2 2", "E1 2"}))
        << "both still wake on their changes";
}

// A memo of a signal's parity; the component reads only the memo.
Node parity_view() {
    auto a = use_signal([] { return 0; });
    if (!probe->a) probe->a = a;
    auto even = use_memo([a] { return a.read() % 2 == 0; });
    ++probe->renders;
    return text(even.read() ? "even" : "odd");
}

TEST_F(ReactiveTest, MemoWakesReadersOnlyWhenItsValueDiffers) {
    TestApp app(parity_view);
    EXPECT_EQ(app.html(), "even");
    p.a->set(2);
    app.update();
    EXPECT_EQ(p.renders, 1) << "still even: no render";
    p.a->set(3);
    app.update();
    EXPECT_EQ(p.renders, 2);
    EXPECT_EQ(app.html(), "odd");
}

struct Settings {
    bool dark = false;
    int size = 0;
    friend bool operator==(const Settings&, const Settings&) = default;
};
std::optional<Store<Settings>> settings_store;
int dark_renders = 0, size_renders = 0;

Node dark_view() {
    ++dark_renders;
    return text(settings_store->read(&Settings::dark) ? "dark" : "light");
}
Node size_view() {
    ++size_renders;
    return text(std::to_string(settings_store->field(&Settings::size).read()));
}
Node settings_root() {
    auto store = use_store([] { return Settings{}; });
    settings_store = store;
    return el("div")
        .child(component(dark_view, "dark_view"))
        .child(component(size_view, "size_view"));
}

TEST(StoreTest, FieldReadersAreWokenOnlyByTheirField) {
    dark_renders = size_renders = 0;
    TestApp app(settings_root);
    EXPECT_EQ(app.html(), "<div>light0</div>");

    settings_store->field(&Settings::size).set(2);
    app.update();
    EXPECT_EQ(dark_renders, 1);
    EXPECT_EQ(size_renders, 2);

    settings_store->field(&Settings::dark).set(true);
    app.update();
    EXPECT_EQ(dark_renders, 2);
    EXPECT_EQ(size_renders, 2);

    settings_store->set(Settings{false, 3});  // a whole write wakes every field
    app.update();
    EXPECT_EQ(dark_renders, 3);
    EXPECT_EQ(size_renders, 3);
    EXPECT_EQ(app.html(), "<div>light3</div>");

    EXPECT_FALSE(settings_store->set_if_changed(Settings{false, 3}));
    EXPECT_FALSE(settings_store->field(&Settings::size).set_if_changed(3));
    app.update();
    EXPECT_EQ(dark_renders + size_renders, 6) << "a skipped write notifies nobody";
    settings_store.reset();
}

Node compare_before_write() {
    auto a = use_signal([] { return 0; });
    if (!probe->a) probe->a = a;
    ++probe->renders;
    return text(std::to_string(a.read()));
}

TEST_F(ReactiveTest, SetIfChangedSkipsEqualValues) {
    TestApp app(compare_before_write);
    EXPECT_FALSE(p.a->set_if_changed(0));
    app.update();
    EXPECT_EQ(p.renders, 1);
    EXPECT_TRUE(p.a->set_if_changed(4));
    app.update();
    EXPECT_EQ(p.renders, 2);
    EXPECT_EQ(app.html(), "4");
}

// Hooks in another order or number than on the first render stop the process.
Node conditional_hook() {
    auto flag = use_signal([] { return false; });
    if (!probe->flag) probe->flag = flag;
    if (flag.read()) use_signal([] { return 1; });
    return placeholder();
}
Node swapped_hook() {
    auto flag = use_signal([] { return false; });
    if (!probe->flag) probe->flag = flag;
    if (flag.read())
        use_signal([] { return std::string(); });
    else
        use_signal([] { return 0; });
    return placeholder();
}

TEST_F(ReactiveTest, ConditionalHookAbortsWithAClearMessage) {
    EXPECT_DEATH(
        {
            TestApp app(conditional_hook, "conditional_hook");
            p.flag->set(true);
            app.update();
        },
        "hook order changed in component 'conditional_hook'.*must not be called conditionally");
    EXPECT_DEATH(
        {
            TestApp app(swapped_hook, "swapped_hook");
            p.flag->set(true);
            app.update();
        },
        "hook #1 was dravik::Signal<int> on the first render and is "
        "dravik::Signal<std::.*string.*> now");
}

Node hook_outside_render_probe() {
    return placeholder();
}

TEST(HookTest, HookOutsideARenderAborts) {
    TestApp app(hook_outside_render_probe);
    EXPECT_DEATH(app.dom.in_scope(app.dom.root_scope(), [] { use_signal([] { return 0; }); }),
                 "can only be called while a component renders");
}

// ---- Handles that outlive what they point into

struct Kept {
    std::optional<Signal<int>> signal, child_signal;
    std::optional<Memo<int>> memo;
    std::optional<Store<Settings>> store;
    std::optional<Signal<bool>> show_child;
    TaskHandle task;
    Callback<> callback;
};
Kept* kept = nullptr;

Task<void> wait_forever() {
    auto [tx, rx] = oneshot<int>();
    auto keep = std::move(tx);
    co_await rx.recv();
}
Node kept_child() {
    auto own = use_signal([] { return 1; });
    kept->child_signal = own;
    return placeholder();
}
Node keeper() {
    auto s = use_signal([] { return 1; });
    auto doubled = use_memo([s] { return s.read() * 2; });
    auto store = use_store([] { return Settings{}; });
    auto show = use_signal([] { return true; });
    auto task = use_task([] { return wait_forever(); });
    kept->signal = s, kept->memo = doubled, kept->store = store, kept->show_child = show;
    kept->task = task;
    kept->callback = Callback<>([s] { s.set(5); });
    return el("div")
        .child(text(std::to_string(doubled.read()) + (store.read(&Settings::dark) ? " dark" : "")))
        .child(show.read() ? component(kept_child, "kept_child") : placeholder());
}

class KeptHandleTest : public ::testing::Test {
  protected:
    void SetUp() override { kept = &handles; }
    void TearDown() override { kept = nullptr; }
    Kept handles;
};

TEST_F(KeptHandleTest, UsingStateAfterItsVirtualDomIsGoneStopsWithAMessage) {
    {
        TestApp app(keeper);
        app.update();
    }
    const char* gone = "used after its VirtualDom was dropped";
    EXPECT_DEATH(handles.signal->set(2), gone);
    EXPECT_DEATH((void)handles.signal->peek(), gone);
    EXPECT_DEATH((void)handles.memo->read(), gone);
    EXPECT_DEATH(handles.store->field(&Settings::dark).set(true), gone);
    EXPECT_DEATH(handles.callback(), "called after its VirtualDom was dropped");
}

TEST_F(KeptHandleTest, HandlesThatOutliveTheirVirtualDomAreHarmlessToHoldAndDrop) {
    // Under the address sanitizer build, dropping these used to touch the freed runtime.
    {
        TestApp app(keeper);
        app.update();
    }
    EXPECT_TRUE(handles.task.finished());
    handles.task.cancel();
    handles.memo.reset();
    handles.signal.reset();
    handles.store.reset();
    handles.callback = Callback<>();
}

TEST_F(KeptHandleTest, UsingStateAfterItsComponentIsGoneStopsWithAMessage) {
    TestApp app(keeper);
    app.update();
    EXPECT_EQ(handles.child_signal->peek(), 1) << "alive while its component is";
    handles.show_child->set(false);
    app.update();
    const char* gone = "used after the component that owns it was dropped";
    EXPECT_DEATH((void)handles.child_signal->read(), gone);
    EXPECT_DEATH(handles.child_signal->set_if_changed(1), gone);
}

// ---- Contexts

struct Theme {
    std::string name;
};
std::vector<std::optional<std::string>> seen_themes;

Node theme_reader() {
    const auto& theme = use_context<Theme>();
    seen_themes.push_back(theme ? std::optional(theme->name) : std::nullopt);
    return placeholder();
}
Node theme_provider() {
    use_hook<bool>([] {
        provide_context(Theme{"dark"});
        return true;
    });
    return el("div").child(component(theme_reader, "reader"));
}

TEST(ContextTest, ChildrenFindTheNearestProviderAndOthersFindNone) {
    seen_themes.clear();
    TestApp provided(theme_provider);
    TestApp alone(theme_reader);
    ASSERT_EQ(seen_themes.size(), 2u);
    EXPECT_EQ(seen_themes[0], "dark");
    EXPECT_EQ(seen_themes[1], std::nullopt);
}

Node reader_below() {
    return el("div").child(component(theme_reader, "reader"));
}

TEST(ContextTest, AContextProvidedAtTheRootBeforeItRendersReachesTheWholeTree) {
    seen_themes.clear();
    VirtualDom dom(reader_below);
    dom.provide_root_context(Theme{"light"});
    dom.provide_root_context(Theme{"dark"});  // the same type again replaces it
    TestDom page;
    dom.rebuild(page);
    EXPECT_EQ(seen_themes, (std::vector<std::optional<std::string>>{"dark"}));
}

}  // namespace

namespace {

// A child with a hook that the root shows, hides and shows again: the second child takes the
// first one's freed scope.
Node hooked_child() {
    auto n = use_signal([] { return 7; });
    return text(std::to_string(n.read()));
}
std::optional<Signal<bool>> child_shown;
Node toggling_root() {
    auto shown = use_signal([] { return true; });
    child_shown = shown;
    return shown.read() ? component(hooked_child, "child") : placeholder();
}

TEST(ScopeTest, AComponentMountedInAFreedScopeStartsAsAFirstRender) {
    TestApp app(toggling_root);
    EXPECT_EQ(app.html(), "7");
    child_shown->set(false);
    app.update();
    child_shown->set(true);
    app.update();  // before the mend: "hook order changed … was not called on the first render"
    EXPECT_EQ(app.html(), "7");
    child_shown.reset();
}

}  // namespace
