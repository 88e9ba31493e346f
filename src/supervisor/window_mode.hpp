#pragma once
// What the window process is started with, as plain values for the shell to build from: the
// window's attributes, its menu bar, and the project files it was asked to open.
//
// Threads: the values are immutable. The open-files queue is process-wide and locked; any thread
// may fill or take it.
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::supervisor {

struct WindowAttributes {
    std::string_view title = "Karvelt";
    int width = 1280;  // logical pixels
    int height = 800;
    // The page's minimum: with the menu bar's 25 px a window of 1024 x 640, on any screen, so
    // that it can share a large one with a processor's editor.
    int min_width = 1024;
    int min_height = 615;
    // On a smaller work area the minimum shrinks to it, down to this.
    int floor_width = 960;
    int floor_height = 600;
    bool visible = false;  // shown once the page is styled
};

struct MenuEntry {
    enum class Kind { Item, Separator };
    Kind kind = Kind::Item;
    std::string_view id{};  // empty for separators and the version line
    std::string text{};
    std::string_view accelerator{};  // GTK accelerator text ("<Control><Shift>s"), empty for none
    bool enabled = true;
};

struct Submenu {
    std::string_view title;
    std::vector<MenuEntry> entries;
};

// File, Engine and Help, in this order; the last Help line reads "Version <version>", disabled.
std::vector<Submenu> window_menu(std::string_view version);

// Files the window was asked to open, kept until its root component mounts. They come as file:
// URLs or plain paths; anything that names no local file is skipped. Once the window has mounted,
// further files go straight to the handler it gave. The mounted flag and the list share one lock,
// so a file that comes while the window mounts lands on one side or the other, never between.
// Any thread.
void queue_opened_files(std::span<const std::string> items);
// The root mounts: from now on files go to `later` (on the queueing thread); returns the files
// queued so far and leaves the list empty. Meant to be called once.
std::vector<std::filesystem::path> mount_window(
    std::function<void(std::vector<std::filesystem::path>)> later);
bool window_mounted();

namespace detail {
// Unmounts and empties the list, so that each test starts as a fresh process would. Never called
// by the program.
void reset_opened_files_for_tests();
}  // namespace detail

// The arguments after the program path that may name files: all but flags ("--…").
std::vector<std::string> file_arguments(std::span<const std::string> argv);

// The local path of one item, or an empty path when it names no local file.
std::filesystem::path local_path_of(std::string_view item);

}  // namespace kv::supervisor
