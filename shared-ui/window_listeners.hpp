#pragma once
// Page-wide key and pointer listeners, for components that need the events of the whole window
// (the root's key handling, the plot handles' drags). Interface thread only.
//
//   const std::string& key = use_window_listeners(reader);
//
// On the first render the hook makes a key, evaluates the installing script in the page and
// starts `reader` (kept from the first render) on the script's channel. Every listener of the
// set posts one JSON object there:
//   {"type":"keydown","code","ctrl","shift","alt","meta","typing"}   Space and Enter are not
//       posted while typing in a field (the key's target or the focused element); the keypad's
//       Enter comes as "Enter"; auto-repeats only for bare ArrowUp and ArrowDown. While a modal
//       layer is open (modal_layer.hpp), a key from outside the top one is that layer's: posted
//       with "typing" false, kept from every element under the layer and from its default
//       action, and the layer takes the focus
//   {"type":"keyup","code"}       also once per modifier key when the window regains focus
//   {"type":"mouseup","button"}   a pen or touch lift adds "pointerId" (button 0)
//   {"type":"mousemove","pageX","pageY"}   with a button held, plus the first move after a
//       release; pen and touch add "pointerId" and "pointerType"
//   {"type":"pointercancel","pointerId"}
// Some keys the page answers itself and does not post: Enter and Space on a control that has the
// keyboard focus (the browser presses a button; a list trigger also opens on Down), an open
// list's keys (the arrows walk its rows, Enter and Space choose, Escape and Tab close it); Tab is
// kept inside the top modal layer. A mouse press never leaves a control holding the focus, so a
// focused control was reached from the keyboard. A press outside any field takes the focus away
// from a focused text field. The press listeners are shared by all sets.
//
// When the component renders at a new page generation (`dravik::use_page_generation`: the shell
// re-made the page after a crash, and the listeners went with the old page), the hook cancels the
// reader, evaluates the same script again under the same key and starts `reader` on the new
// channel. When the component leaves the tree its `WindowListeners` guard cancels the reader and
// takes the set down from the page.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dravik/dravik.hpp"

namespace kv::shared_ui {

// Reads one installation's channel; typically loops on `co_await eval.recv()` until it fails.
using ListenerReader = std::function<dravik::Task<void>(dravik::Eval)>;

// The guard of one installed set: dropping it cancels the reader and runs the teardown script
// once, which removes exactly the listeners of its key and, with the last set, the shared ones.
class WindowListeners {
  public:
    WindowListeners(std::string key, dravik::TaskHandle task)
        : key_(std::move(key)), task_(std::move(task)) {}
    WindowListeners(WindowListeners&& other) noexcept
        : key_(std::exchange(other.key_, std::nullopt)), task_(std::move(other.task_)) {}
    WindowListeners& operator=(WindowListeners&&) = delete;
    WindowListeners(const WindowListeners&) = delete;
    ~WindowListeners() { remove_window_listeners(); }

    // Absent once the teardown has run.
    const std::optional<std::string>& key() const { return key_; }
    // A reinstallation's reader takes the place of the old one, which is cancelled.
    void replace_task(dravik::TaskHandle task);

  private:
    void remove_window_listeners();
    std::optional<std::string> key_;
    dravik::TaskHandle task_;
};

// The hook; returns the set's key, the same on every render.
const std::string& use_window_listeners(ListenerReader reader);

// A fresh key: a version-4 UUID with "-" made "_" (letters, digits and "_" only).
std::string new_listener_key();
// The installing and the teardown script for a key.
std::string window_listeners_script(std::string_view key);
std::string remove_window_listeners_script(std::string_view key);

}  // namespace kv::shared_ui
