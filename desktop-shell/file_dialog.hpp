#pragma once
// File inputs of the page: the page asks over the scheme ("__file_dialog") with the input's
// attributes and its form's values; the shell shows the native dialog the input calls for,
// enters one value per chosen path in the form's values and answers with the whole request.
// The chosen paths are granted to the window, so their form values get file handles. Every
// request gets an answer: 400 when it does not read, 500 when the chosen files cannot be
// described. Main thread; the dialog answers later on it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop-shell/config.hpp"
#include "util/result.hpp"

namespace kv::shell {

struct WebviewInstance;

struct FileEntry {
    std::string path;
    std::uint64_t size = 0;
    std::uint64_t last_modified = 0;  // milliseconds since 1970
    std::optional<std::string> content_type;
    std::optional<std::vector<std::uint8_t>> contents;
};

struct FormEntry {
    std::string key;
    std::optional<std::string> text;
    std::optional<FileEntry> file;
};

struct FileDialogRequest {
    std::optional<std::string> accept;
    bool multiple = false;
    bool directory = false;
    std::string event;
    std::uint64_t target = 0;
    bool bubbles = false;
    std::string target_name;
    std::vector<FormEntry> values;
};

// Read strictly: any key order, unknown keys skipped, a doubled or missing key (but "accept")
// is an error.
kv::Result<FileDialogRequest> read_file_dialog_request(std::string_view json);
// Compact JSON, keys in their order; an error for a path that is not UTF-8.
kv::Result<std::string> write_file_dialog_request(const FileDialogRequest& request);

struct FileFilter {
    std::string name;  // "*.png, *.jpg"
    std::vector<std::string> extensions;
};
// The one filter of an accept attribute (none: every file, as ".*").
FileFilter accept_filter(const std::optional<std::string>& accept);

struct FileDialogOptions {
    bool directory = false;
    bool multiple = false;
    std::optional<FileFilter> filter;  // none for folders
};

// The native dialog: asynchronous; `done` gets the chosen paths, none when cancelled.
class FileChooser {
  public:
    virtual ~FileChooser() = default;
    virtual void choose(const FileDialogOptions& options,
                        std::function<void(std::vector<std::filesystem::path>)> done) = 0;
};

// GTK's own-process native chooser (GtkFileChooserNative), on the main thread.
std::shared_ptr<FileChooser> gtk_file_chooser();
// The glob that matches one extension in any letter case ("*" matches every file).
std::string extension_pattern(std::string_view extension);

// The request with `chosen` entered under its target name: the target's old entries go, the
// new ones stand where the first of them stood (in reverse order of `chosen`). None when a
// chosen path's metadata cannot be read.
std::optional<FileDialogRequest> enter_chosen_files(
    FileDialogRequest request, const std::vector<std::filesystem::path>& chosen);

// The scheme's "__file_dialog" request of a window.
void handle_file_dialog_route(WebviewInstance& window, FileChooser& chooser, const Request& request,
                              Responder responder);

}  // namespace kv::shell
