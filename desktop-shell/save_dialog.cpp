#include "desktop-shell/save_dialog.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "desktop-shell/file_dialog.hpp"

namespace kv::shell {

namespace {

using Answer = std::function<void(std::optional<std::filesystem::path>)>;

// The folder each kind of file was last chosen in, by filter name; main thread only.
std::map<std::string, std::filesystem::path>& last_folders() {
    static std::map<std::string, std::filesystem::path> folders;
    return folders;
}

struct Pending {
    Answer done;
    std::string kind;
};

GtkFileChooserNative* new_dialog(const std::string& title, const DialogParent& parent,
                                 GtkFileChooserAction action, const std::string& kind) {
    GtkWindow* owner = parent ? parent() : nullptr;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), owner, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    const auto& folders = last_folders();
    const auto last = folders.find(kind);
    const std::string folder = last != folders.end() ? last->second.string() : g_get_home_dir();
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
    return dialog;
}

// Shows `dialog` with the filter; `done` gets the chosen path, or none.
void run_chooser(GtkFileChooserNative* dialog, const ui::panels::SaveFilter& wanted, Answer done) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, wanted.name.c_str());
    for (const auto& ext : wanted.extensions)
        gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
    if (wanted.extensions.empty()) gtk_file_filter_add_pattern(filter, "*");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    auto* pending = new Pending{std::move(done), wanted.name};
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                         auto* pending = static_cast<Pending*>(data);
                         std::optional<std::filesystem::path> chosen;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                                 chosen.emplace(name);
                                 g_free(name);
                                 last_folders()[pending->kind] = chosen->parent_path();
                             }
                         }
                         pending->done(std::move(chosen));
                         delete pending;
                         g_object_unref(d);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

class GtkSaveChooser final : public ui::panels::SaveFileChooser {
  public:
    explicit GtkSaveChooser(DialogParent parent) : parent_(std::move(parent)) {}
    void choose(const ui::panels::SaveRequest& request, Answer done) override {
        GtkFileChooserNative* dialog =
            new_dialog(request.title, parent_, GTK_FILE_CHOOSER_ACTION_SAVE, request.filter.name);
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), request.default_name.c_str());
        run_chooser(dialog, request.filter, std::move(done));
    }

  private:
    DialogParent parent_;
};

class GtkOpenChooser final : public ui::window::OpenFileChooser {
  public:
    explicit GtkOpenChooser(DialogParent parent) : parent_(std::move(parent)) {}
    void choose(const ui::window::OpenRequest& request, Answer done) override {
        GtkFileChooserNative* dialog =
            new_dialog(request.title, parent_, GTK_FILE_CHOOSER_ACTION_OPEN, request.filter.name);
        run_chooser(dialog, request.filter, std::move(done));
    }

  private:
    DialogParent parent_;
};

}  // namespace

std::shared_ptr<ui::panels::SaveFileChooser> gtk_save_file_chooser(DialogParent parent) {
    return std::make_shared<GtkSaveChooser>(std::move(parent));
}

std::shared_ptr<ui::window::OpenFileChooser> gtk_open_file_chooser(DialogParent parent) {
    return std::make_shared<GtkOpenChooser>(std::move(parent));
}

}  // namespace kv::shell
