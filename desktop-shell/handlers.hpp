#pragma once
// Callbacks that components register with the shell: window-event handlers in a slot table whose
// ids are the slot indices (a freed slot is the next one taken), and global hot-key callbacks by
// key id. Main thread only; changing a table while it is running its callbacks is a fault.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "desktop-shell/events.hpp"

namespace kv::shell {

using WindowEventHandler = std::function<void(const LoopEvent&)>;

class WindowEventHandlers {
  public:
    // The handler hears window events of `window` only, and every other event.
    std::size_t add(WindowEventHandler handler, WindowId window);
    // An id past the end or of a free slot is ignored.
    void remove(std::size_t id);
    std::size_t count() const { return count_; }
    std::size_t next_free() const { return next_free_; }
    std::size_t slots() const { return slots_.size(); }

    // Runs the handlers that hear `event`, in slot order.
    void dispatch(const LoopEvent& event);

  private:
    struct Entry {
        WindowEventHandler handler;
        WindowId window = 0;
    };
    struct Free {
        std::size_t next = 0;
    };
    void borrow_check() const;
    std::vector<std::variant<Entry, Free>> slots_;
    std::size_t count_ = 0;
    std::size_t next_free_ = 0;
    bool running_ = false;
};

using HotKeyCallback = std::function<void(HotKeyState)>;

class HotKeys {
  public:
    struct Registration {
        std::uint32_t id = 0;
        std::size_t index = 0;
    };
    Registration add(std::uint32_t id, HotKeyCallback callback);
    void remove(Registration registration);
    // Calls the key's callbacks in registration order; an unknown id does nothing.
    void dispatch(std::uint32_t id, HotKeyState state);

  private:
    std::map<std::uint32_t, std::vector<std::optional<HotKeyCallback>>> table_;
    bool running_ = false;
};

}  // namespace kv::shell
