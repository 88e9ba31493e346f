#pragma once
// What the window process is started with, as plain values for the shell to build from: the
// window's attributes, its menu bar, the page head, and the project files it was asked to open.
//
// Threads: the values are immutable. The open-files queue is process-wide and locked; any thread
// may fill or take it.
#include <array>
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
    int min_width = 1280;
    int min_height = 720;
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

// The component library's shared style sheets, in cascade order.
inline constexpr std::array<std::string_view, 22> kSharedStyleSheets = {
    "main.css",          "light.css",         "dark.css",         "button.css",
    "tooltip.css",       "cuetext.css",       "grid.css",         "stepper.css",
    "dropdown.css",      "slider.css",        "meter.css",        "cuelist.css",
    "focus_overlay.css", "edit_cue_text.css", "alert.css",        "waveform.css",
    "tabs.css",          "popup_button.css",  "context_menu.css", "notifications.css",
    "eq_editor.css",     "window_overlay.css"};
inline constexpr std::string_view kInterFont = "InterVariable.woff2";
inline constexpr std::string_view kAppStyleSheet = "karvelt.css";

// The page head: one style element with the interface font, a link for each shared sheet, then
// the application's own sheet, which comes last and so wins. `asset_url` maps a file name (the
// font, a sheet) to the address the shell serves it at.
std::string window_head(const std::function<std::string(std::string_view file)>& asset_url);

// Files the window was asked to open, kept until its root component takes them. On Linux they
// come on the command line: plain paths, or file: URLs; anything else names no local file and is
// skipped. Ignored once the list has been taken.
void queue_opened_files(std::span<const std::string> items);
// Takes the whole list (and stops further queueing). The root uses only the last path.
std::vector<std::filesystem::path> take_opened_files();
bool open_files_taken();

// The arguments after the program path that may name files: all but flags ("--…").
std::vector<std::string> file_arguments(std::span<const std::string> argv);

// The local path of one item, or an empty path when it names no local file.
std::filesystem::path local_path_of(std::string_view item);

}  // namespace kv::supervisor
