// dravik_webkit_eval <url> <script> <out-file>: loads the page in a WebKitGTK web view (needs a
// display: tools/with-display.sh), runs the script once the page has loaded (an async function
// body; its result must be a string) and writes that string to the file (stdout carries the
// session's own chatter). Exit status 1, with the reason on
// stderr, when the page does not load, the script throws or the result is not a string. The
// page tests and bench_page drive WebKit through it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

struct Run {
    const char* script = nullptr;
    std::string output;
    std::string error;
    bool started = false;
};

void finished(GObject* view, GAsyncResult* result, gpointer data) {
    auto* run = static_cast<Run*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, &error);
    if (!value) {
        run->error = error ? error->message : "the script failed";
        g_clear_error(&error);
    } else if (!jsc_value_is_string(value)) {
        run->error = "the script's result is not a string";
    } else {
        char* text = jsc_value_to_string(value);
        run->output = text;
        g_free(text);
    }
    if (value) g_object_unref(value);
    gtk_main_quit();
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* run = static_cast<Run*>(data);
    if (event != WEBKIT_LOAD_FINISHED || run->started) return;
    run->started = true;
    webkit_web_view_call_async_javascript_function(view, run->script, -1, nullptr, nullptr, nullptr,
                                                   nullptr, finished, run);
}

gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* run = static_cast<Run*>(data);
    run->error = std::string("cannot load ") + uri + ": " + error->message;
    gtk_main_quit();
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: dravik_webkit_eval <url> <script> <out-file>\n");
        return 2;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "dravik_webkit_eval: no display\n");
        return 1;
    }
    Run run;
    run.script = argv[2];
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    GtkWidget* window = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), &run);
    g_signal_connect(view, "load-failed", G_CALLBACK(load_failed), &run);
    webkit_web_view_load_uri(view, argv[1]);
    gtk_main();
    if (!run.error.empty()) {
        std::fprintf(stderr, "dravik_webkit_eval: %s\n", run.error.c_str());
        return 1;
    }
    std::FILE* out = std::fopen(argv[3], "wb");
    if (!out || std::fwrite(run.output.data(), 1, run.output.size(), out) != run.output.size() ||
        std::fclose(out) != 0) {
        std::fprintf(stderr, "dravik_webkit_eval: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
