#include "desktop-shell/save_dialog.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "desktop-shell/file_dialog.hpp"

namespace kv::shell {

namespace {

using Answer = std::function<void(std::optional<std::filesystem::path>)>;

// Shows `dialog` with the filter; `done` gets the chosen path, or none.
void run_chooser(GtkFileChooserNative* dialog, const ui::panels::SaveFilter& wanted, Answer done) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, wanted.name.c_str());
    for (const auto& ext : wanted.extensions)
        gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
    if (wanted.extensions.empty()) gtk_file_filter_add_pattern(filter, "*");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                         auto* done = static_cast<Answer*>(data);
                         std::optional<std::filesystem::path> chosen;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                                 chosen.emplace(name);
                                 g_free(name);
                             }
                         }
                         (*done)(std::move(chosen));
                         delete done;
                         g_object_unref(d);
                     }),
                     new Answer(std::move(done)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

class GtkSaveChooser final : public ui::panels::SaveFileChooser {
  public:
    void choose(const ui::panels::SaveRequest& request, Answer done) override {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), request.default_name.c_str());
        run_chooser(dialog, request.filter, std::move(done));
    }
};

class GtkOpenChooser final : public ui::window::OpenFileChooser {
  public:
    void choose(const ui::window::OpenRequest& request, Answer done) override {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        run_chooser(dialog, request.filter, std::move(done));
    }
};

}  // namespace

std::shared_ptr<ui::panels::SaveFileChooser> gtk_save_file_chooser() {
    return std::make_shared<GtkSaveChooser>();
}

std::shared_ptr<ui::window::OpenFileChooser> gtk_open_file_chooser() {
    return std::make_shared<GtkOpenChooser>();
}

}  // namespace kv::shell
