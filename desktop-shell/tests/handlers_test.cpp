// The window-event handler slots and the hot-key table.
#include "desktop-shell/handlers.hpp"

#include <gtest/gtest.h>

#include "log/log.hpp"

namespace kv::shell {
namespace {

TEST(WindowEventHandlersTest, IdsAreSlotsAndAFreedSlotIsTakenNext) {
    WindowEventHandlers handlers;
    std::vector<std::string> heard;
    auto recorder = [&](std::string name) {
        return [&, name](const LoopEvent&) { heard.push_back(name); };
    };
    EXPECT_EQ(handlers.add(recorder("a"), 1), 0u);
    EXPECT_EQ(handlers.add(recorder("b"), 1), 1u);
    EXPECT_EQ(handlers.add(recorder("c"), 1), 2u);
    handlers.remove(1);
    handlers.remove(1);  // already free: ignored
    handlers.remove(7);  // past the end: ignored
    EXPECT_EQ(handlers.count(), 2u);
    EXPECT_EQ(handlers.next_free(), 1u);
    EXPECT_EQ(handlers.add(recorder("d"), 1), 1u) << "the freed slot, so the old id names d";
    EXPECT_EQ(handlers.next_free(), 3u);
    handlers.remove(0);
    handlers.remove(2);
    EXPECT_EQ(handlers.next_free(), 2u) << "the most recently freed slot first";
    EXPECT_EQ(handlers.add(recorder("e"), 1), 2u);
    EXPECT_EQ(handlers.add(recorder("f"), 1), 0u);
    EXPECT_EQ(handlers.add(recorder("g"), 1), 3u);
    handlers.dispatch(LoopEvent{ShellEvent{ev::Shutdown{}}});
    EXPECT_EQ(heard, (std::vector<std::string>{"f", "d", "e", "g"}));
}

TEST(WindowEventHandlersTest, WindowEventsReachOnlyTheirWindowsHandlers) {
    WindowEventHandlers handlers;
    std::vector<WindowId> heard;
    for (WindowId w : {1, 2})
        handlers.add([&, w](const LoopEvent&) { heard.push_back(w); }, w);
    handlers.dispatch(LoopEvent{WindowEvent{2, WindowEvent::Kind::Resized, 10, 10}});
    EXPECT_EQ(heard, std::vector<WindowId>{2});
    heard.clear();
    handlers.dispatch(LoopEvent{ShellEvent{ev::Poll{2}}});  // not a window event: everyone
    EXPECT_EQ(heard, (std::vector<WindowId>{1, 2}));
    handlers.add([&](const LoopEvent&) { handlers.remove(0); }, 1);
    EXPECT_THROW(handlers.dispatch(LoopEvent{StartEvent{}}), log::Panic)
        << "a handler may not change the table while it runs";
}

TEST(HotKeysTest, CallbacksRunInRegistrationOrderAndRemovedOnesAreSkipped) {
    HotKeys keys;
    std::vector<std::string> calls;
    keys.add(4, [&](HotKeyState s) { calls.push_back(s == HotKeyState::Pressed ? "a+" : "a-"); });
    auto b = keys.add(4, [&](HotKeyState) { calls.push_back("b"); });
    keys.add(4, [&](HotKeyState) { calls.push_back("c"); });
    keys.add(5, [&](HotKeyState) { calls.push_back("other"); });
    keys.dispatch(4, HotKeyState::Pressed);
    keys.remove(b);
    keys.dispatch(4, HotKeyState::Released);
    keys.dispatch(6, HotKeyState::Pressed);
    EXPECT_EQ(calls, (std::vector<std::string>{"a+", "b", "c", "a-", "c"}));
}

}  // namespace
}  // namespace kv::shell
