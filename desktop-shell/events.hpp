#pragma once
// What the shell's event loop hears: the native window events it reports itself, the shell's own
// events (`ShellEvent`, posted from any thread through the event proxy) and the start of the
// loop. Plain values; a window is named by the shell's own window id.
#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace kv::shell {

using Json = nlohmann::json;

// Given by the shell to each window it makes, never reused within the process.
using WindowId = std::uint64_t;

// One message the page posted: its method and its parameters, read but not yet looked at.
struct IpcMessage {
    std::string method;
    Json params;
};

enum class HotKeyState : std::uint8_t { Pressed, Released };
enum class MouseButton : std::uint8_t { Left, Right, Middle };

namespace ev {

struct GlobalHotKey {
    std::uint32_t id = 0;
    HotKeyState state = HotKeyState::Pressed;
};
struct MenuEvent {
    std::string id;
};
struct TrayIconEvent {
    enum class Kind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;
};
struct TrayMenuEvent {
    std::string id;
};
struct Poll {
    WindowId window = 0;
};
struct Ipc {
    WindowId window = 0;
    IpcMessage message;
};
struct WindowsDragDrop {
    WindowId window = 0;
};
struct WindowsDragOver {
    WindowId window = 0;
    std::int32_t x = 0, y = 0;  // physical pixels of the window's client area
};
struct WindowsDragLeave {
    WindowId window = 0;
};
struct NewWindow {};
struct CloseWindow {
    WindowId window = 0;
};
struct RequestClose {
    WindowId window = 0;
};
struct WebviewCrashed {
    WindowId window = 0;
};
struct Shutdown {};

}  // namespace ev

using ShellEvent =
    std::variant<ev::GlobalHotKey, ev::MenuEvent, ev::TrayIconEvent, ev::TrayMenuEvent, ev::Poll,
                 ev::Ipc, ev::WindowsDragDrop, ev::WindowsDragOver, ev::WindowsDragLeave,
                 ev::NewWindow, ev::CloseWindow, ev::RequestClose, ev::WebviewCrashed,
                 ev::Shutdown>;

// A native event of one window, as the window layer reports it.
struct WindowEvent {
    enum class Kind : std::uint8_t { CloseRequested, Destroyed, Resized, Focused };
    WindowId window = 0;
    Kind kind = Kind::CloseRequested;
    int width = 0, height = 0;  // Resized: the new inner size in physical pixels
    bool focused = false;       // Focused
};

// The loop has started; the first window is made on it.
struct StartEvent {};

using LoopEvent = std::variant<StartEvent, WindowEvent, ShellEvent>;

}  // namespace kv::shell
