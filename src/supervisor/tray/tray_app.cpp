/*
 * Builds the tray's menu and turns clicks on it into work for the supervisor. A periodic refresh
 * reads the supervisor's state and changes just the widgets whose text or state is reported as
 * new. A click goes through choose(), which acts directly or, for Restart and Quit, opens a dialog
 * whose OK sets a request flag and then starts the stop. Stopping runs on detached threads so that
 * the GTK thread stays free.
 */
#include "supervisor/tray/tray_app.hpp"

#include <thread>

#include "log/log.hpp"
#include "supervisor/child.hpp"
#include "supervisor/session.hpp"
#include "supervisor/stop.hpp"

namespace kv::supervisor::tray {

namespace {

spdlog::logger& logger() {
    return log::log_target(kTrayLogTarget);
}

// A path as the log quotes it: in double quotes, with " and \ escaped.
std::string quoted(const std::filesystem::path& p) {
    std::string out = "\"";
    for (char c : log::escape_control(p.string())) {
        // A folder named a"b is logged as a\"b, so the closing quote stays unambiguous.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

void open_window(const std::filesystem::path& exe) {
    logger().info("tray: Open Karvelt {}", quoted(exe));
    auto spawned = spawn_child({.program = exe});
    if (!spawned) {
        logger().warn("tray: open {} failed: {}", quoted(exe), spawned.error());
        return;
    }
    // The window lives on by itself; this thread only reaps it.
    std::thread([child = spawned->process] { (void)child->wait(); }).detach();
}

}  // namespace

// The actions hold their own copies of the path and the supervisor pointer, so they stay usable
// after this function returns.
TrayActions real_actions(std::shared_ptr<Supervisor> sup, std::filesystem::path exe) {
    TrayActions a;
    a.open_window = [exe] {
        // An empty path is resolved at each click, and a failure costs that click alone.
        if (exe.empty()) {
            auto own = own_executable();
            if (!own) {
                logger().warn("tray: Open Karvelt: {}", own.error());
                return;
            }
            open_window(*own);
        } else {
            open_window(exe);
        }
    };
    // The pointer is copied again into the thread, which keeps the supervisor alive until the
    // detached work is done, whatever becomes of the actions.
    a.stop_measurement = [sup] { std::thread([sup] { start_stop_measurement(sup); }).detach(); };
    a.stop_worker = [sup] { std::thread([sup] { start_stop_worker(sup); }).detach(); };
    return a;
}

TrayApp::TrayApp(std::shared_ptr<Supervisor> sup, TrayActions actions,
                 std::function<bool()> page_installed,
                 std::function<std::vector<std::string>()> lan_urls)
    : sup_(std::move(sup)),
      actions_(std::move(actions)),
      page_installed_(std::move(page_installed)),
      lan_urls_(std::move(lan_urls)) {
    menu_ = GTK_MENU(gtk_menu_new());
    // Turns the floating reference into one owned here, which the destructor gives back.
    g_object_ref_sink(menu_);
    auto add = [this](TrayItem which, std::string_view text, bool enabled) {
        GtkWidget* w = gtk_menu_item_new_with_label(std::string(text).c_str());
        gtk_widget_set_sensitive(w, enabled);
        // Indexed by the enum's value and not by the row: the separator takes a row but has no
        // entry.
        items_[static_cast<int>(which)] = w;
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
        struct Choice {
            TrayApp* app;
            TrayItem which;
        };
        // The signal's closure owns the Choice and deletes it when the handler goes away with its
        // menu item.
        g_signal_connect_data(
            w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                auto* c = static_cast<Choice*>(data);
                c->app->choose(c->which);
            }),
            new Choice{this, which},
            +[](gpointer data, GClosure*) { delete static_cast<Choice*>(data); }, GConnectFlags(0));
    };
    // Both labels stay empty, and Stop Measurement disabled, until the first refresh fills them
    // in.
    add(TrayItem::Status, "", false);
    add(TrayItem::Page, "", false);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    add(TrayItem::Open, kOpenText, true);
    add(TrayItem::StopMeasurement, kStopMeasurementText, false);
    add(TrayItem::Restart, kRestartText, true);
    add(TrayItem::Quit, kQuitText, true);
    gtk_widget_show_all(GTK_WIDGET(menu_));
}

TrayApp::~TrayApp() {
    // The dialog and the menu items hold raw pointers to this object in their handlers, so they
    // are destroyed before it goes. The menu's own reference is dropped last, which keeps the
    // pointer valid during the destroy call.
    if (dialog_ != nullptr) gtk_widget_destroy(dialog_);
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
}

void TrayApp::refresh_tray_menu() {
    const bool measuring = sup_->measuring.load();
    const bool port_taken = sup_->page_port_taken.load();
    const bool page_installed = page_installed_ && page_installed_();
    // The addresses are asked for only when they can be shown: with a page installed but its port
    // taken, the list is empty and lan_urls_ is not called. Either callback may be unset, which
    // counts as no page or no addresses.
    const std::vector<std::string> urls =
        !page_installed || port_taken || !lan_urls_ ? std::vector<std::string>() : lan_urls_();
    const TrayMenuUpdate u =
        shown_.refresh(sup_->supervisor_status(), measuring, page_installed, port_taken, urls);
    // An unset field means no change, and its widget is left untouched.
    if (u.status) gtk_menu_item_set_label(GTK_MENU_ITEM(item(TrayItem::Status)), u.status->c_str());
    if (u.page) gtk_menu_item_set_label(GTK_MENU_ITEM(item(TrayItem::Page)), u.page->c_str());
    if (u.stop_enabled) gtk_widget_set_sensitive(item(TrayItem::StopMeasurement), *u.stop_enabled);
}

void TrayApp::choose(TrayItem which) {
    // While a confirmation is open every choice is dropped, Open included, so there is at most one
    // dialog and dialog_ is never overwritten.
    if (dialog_ != nullptr) return;
    switch (which) {
        case TrayItem::Open:
            actions_.open_window();
            break;
        case TrayItem::StopMeasurement:
            logger().info("tray: Stop Measurement");
            actions_.stop_measurement();
            break;
        case TrayItem::Restart:
            confirm(kRestartConfirmation, which);
            break;
        case TrayItem::Quit:
            confirm(kQuitConfirmation, which);
            break;
        case TrayItem::Status:
        case TrayItem::Page:
            break;
    }
}

void TrayApp::confirm(const Confirmation& c, TrayItem which) {
    // The text goes through "%s" because the parameter is a printf format, where a percent sign
    // would be interpreted.
    GtkWidget* d = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_WARNING,
                                          GTK_BUTTONS_NONE, "%s", std::string(c.text).c_str());
    gtk_window_set_title(GTK_WINDOW(d), std::string(c.title).c_str());
    gtk_dialog_add_button(GTK_DIALOG(d), "Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(d), std::string(c.ok_label).c_str(), GTK_RESPONSE_OK);
    // As in the desktop's usual OK/Cancel boxes, Return confirms.
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    struct Pending {
        TrayApp* app;
        TrayItem which;
    };
    // No nested main loop: the answer arrives as a signal while the tray goes on refreshing.
    g_signal_connect_data(
        d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            // Both values are copied out first, as the dialog's handler owns p and the dialog is
            // about to be destroyed. Clearing dialog_ lets the menu act again and keeps the
            // destructor from destroying the dialog twice.
            TrayApp* app = p->app;
            const TrayItem which = p->which;
            app->dialog_ = nullptr;
            gtk_widget_destroy(GTK_WIDGET(dialog));
            // Cancel and closing the window arrive here too, with other responses, and change
            // nothing.
            if (response == GTK_RESPONSE_OK) app->confirmed(which);
        }),
        new Pending{this, which},
        +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
    dialog_ = d;
    gtk_window_present(GTK_WINDOW(d));
}

// Restart and Quit use the same stop and differ only in the flag. It is stored before the worker
// starts, so the stop cannot run ahead of the request that explains it.
void TrayApp::confirmed(TrayItem which) {
    if (which == TrayItem::Restart) {
        logger().info("tray: Restart Engine");
        sup_->restart_requested.store(true);
    } else {
        logger().info("tray: Quit");
        sup_->quit_requested.store(true);
    }
    actions_.stop_worker();
}

}  // namespace kv::supervisor::tray
