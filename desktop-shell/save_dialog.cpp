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

class GtkSaveChooser final : public ui::panels::SaveFileChooser {
  public:
    void choose(const ui::panels::SaveRequest& request, Answer done) override {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), request.default_name.c_str());
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, request.filter.name.c_str());
        for (const auto& ext : request.filter.extensions)
            gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
        if (request.filter.extensions.empty()) gtk_file_filter_add_pattern(filter, "*");
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
        g_signal_connect(
            dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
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
};

}  // namespace

std::shared_ptr<ui::panels::SaveFileChooser> gtk_save_file_chooser() {
    return std::make_shared<GtkSaveChooser>();
}

}  // namespace kv::shell
