// The tray's menu and confirmations on a real (private) display: what the items show as the
// supervisor's state changes, and what choosing them does.
#include "supervisor/tray/tray_app.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "log/testing/log_capture.hpp"
#include "supervisor/icon.hpp"
#include "supervisor/session.hpp"

namespace kv::supervisor::tray {
namespace {

// Handles what GTK has queued and returns without blocking. No main loop runs in these tests, so
// deferred work such as showing or destroying a dialog happens only when this is called.
void run_pending_events() {
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
}

class Tray : public ::testing::Test {
  protected:
    // gtk_init_check returns false without a display, where gtk_init would end the process.
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

    // Also called from within the restart and quit test, to build a new TrayApp on a replaced
    // supervisor.
    void SetUp() override {
        actions.open_window = [this] { ++opened; };
        actions.stop_measurement = [this] { ++stop_measurements; };
        actions.stop_worker = [this] { ++stop_workers; };
        app = std::make_unique<TrayApp>(
            sup, actions, [this] { return page_installed; },
            [this] {
                // Counted so that a test can tell whether the addresses were asked for at all,
                // which the label alone does not show.
                ++urls_asked;
                return urls;
            });
    }
    void TearDown() override {
        // The app goes first, while the members its callbacks use still exist; the events its
        // destruction queued are then handled before the next test.
        app.reset();
        run_pending_events();
    }

    std::string label(TrayItem which) {
        return gtk_menu_item_get_label(GTK_MENU_ITEM(app->item(which)));
    }
    // Reads the item's own flag, whatever the state of its parents, so the menu need not be on
    // screen.
    bool enabled(TrayItem which) { return gtk_widget_get_sensitive(app->item(which)); }

    // The confirmation on screen: title, text and button labels in order.
    struct Dialog {
        std::string title, text;
        std::vector<std::string> buttons;
    };
    // Gives empty fields when no dialog is open.
    Dialog shown_dialog() {
        Dialog d;
        GtkWidget* w = app->open_dialog();
        if (w == nullptr) return d;
        d.title = gtk_window_get_title(GTK_WINDOW(w));
        gchar* text = nullptr;
        // g_object_get hands out a copy of the string, which is why it is freed below.
        g_object_get(w, "text", &text, nullptr);
        d.text = text != nullptr ? text : "";
        g_free(text);
        // The buttons' box, as the OK button's parent.
        GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
        if (ok == nullptr) return d;
        // The list belongs to the caller but its widgets do not, so only the list is freed.
        GList* buttons = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(ok)));
        for (GList* b = buttons; b != nullptr; b = b->next) {
            if (GTK_IS_BUTTON(b->data))
                d.buttons.push_back(gtk_button_get_label(GTK_BUTTON(b->data)));
        }
        g_list_free(buttons);
        return d;
    }
    // The dialog is a real toplevel window of this process.
    bool dialog_is_toplevel() {
        // With no dialog open the search is for null, which is never among the toplevels, so the
        // result is false.
        GList* tops = gtk_window_list_toplevels();
        const bool found = g_list_find(tops, app->open_dialog()) != nullptr;
        g_list_free(tops);
        return found;
    }
    // Needs an open dialog. Emits the response as a button press would, then lets GTK finish
    // closing the window.
    void answer(int response) {
        gtk_dialog_response(GTK_DIALOG(app->open_dialog()), response);
        run_pending_events();
    }

    std::shared_ptr<Supervisor> sup = std::make_shared<Supervisor>();
    TrayActions actions;
    bool page_installed = true;
    std::vector<std::string> urls;
    int urls_asked = 0;
    std::unique_ptr<TrayApp> app;
    int opened = 0, stop_measurements = 0, stop_workers = 0;
};

TEST_F(Tray, TheMenuHasItsSevenEntries) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(app->menu()));
    std::vector<std::string> rows;
    for (GList* c = children; c != nullptr; c = c->next) {
        // Tested first because a separator is itself a GtkMenuItem and would pass for a labelled
        // row.
        if (GTK_IS_SEPARATOR_MENU_ITEM(c->data)) {
            rows.push_back("---");
        } else {
            rows.push_back(std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(c->data))) +
                           (gtk_widget_get_sensitive(GTK_WIDGET(c->data)) ? "" : " (disabled)"));
        }
    }
    g_list_free(children);
    // Nothing has refreshed the menu yet, so the two information rows still have empty labels and
    // show only the suffix.
    EXPECT_EQ(rows, (std::vector<std::string>{" (disabled)", " (disabled)", "---", "Open Karvelt",
                                              "Stop Measurement (disabled)", "Restart Engine",
                                              "Quit Karvelt Engine"}));
}

TEST_F(Tray, RefreshFollowsTheSupervisorsState) {
    sup->set_tray_status("Engine: running since 09:05");
    // Changes to the supervisor reach the labels through this call, so each step below changes
    // state first and then refreshes.
    app->refresh_tray_menu();
    EXPECT_EQ(label(TrayItem::Status), "Engine: running since 09:05");
    // The address list is still empty, which reads as no network.
    EXPECT_EQ(label(TrayItem::Page), "iPad page: no network");
    EXPECT_FALSE(enabled(TrayItem::StopMeasurement));

    sup->measuring.store(true);
    urls = {"http://10.0.0.2:27431", "http://192.168.1.20:27431"};
    app->refresh_tray_menu();
    EXPECT_EQ(label(TrayItem::Status), "Engine: running since 09:05 \u00b7 measuring");
    EXPECT_EQ(label(TrayItem::Page),
              "iPad page: http://10.0.0.2:27431 \u00b7 http://192.168.1.20:27431");
    EXPECT_TRUE(enabled(TrayItem::StopMeasurement));

    // Unchanged texts are not set again.
    int changes = 0;
    for (TrayItem i : {TrayItem::Status, TrayItem::Page}) {
        // The swapped form passes &changes as the callback's first argument, so one counter covers
        // both items.
        g_signal_connect_swapped(app->item(i), "notify::label", G_CALLBACK(+[](int* n) { ++*n; }),
                                 &changes);
    }
    app->refresh_tray_menu();
    EXPECT_EQ(changes, 0);

    sup->measuring.store(false);
    sup->page_port_taken.store(true);
    app->refresh_tray_menu();
    // One change for each item: Status loses its measuring suffix and Page turns to the taken
    // port, which wins although urls still holds two addresses.
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(label(TrayItem::Status), "Engine: running since 09:05");
    EXPECT_EQ(label(TrayItem::Page), "iPad page: port taken");
    EXPECT_FALSE(enabled(TrayItem::StopMeasurement));

    // A build without the page offers no address, even when the port is free again.
    sup->page_port_taken.store(false);
    page_installed = false;
    // Taken just before the refresh, so an equal count afterwards proves that the addresses were
    // not asked for.
    const int asked = urls_asked;
    app->refresh_tray_menu();
    EXPECT_EQ(label(TrayItem::Page), "iPad page: none installed");
    EXPECT_EQ(urls_asked, asked);
}

TEST_F(Tray, OpenAndStopMeasurementActAtOnce) {
    kv::test::LogCapture log(kTrayLogTarget);
    app->choose(TrayItem::Open);
    // Nothing is being measured, so this item is disabled, yet its action runs: choose does not
    // look at the enabled state.
    app->choose(TrayItem::StopMeasurement);
    app->choose(TrayItem::Status);
    app->choose(TrayItem::Page);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(stop_measurements, 1);
    EXPECT_EQ(app->open_dialog(), nullptr);
    // Opening the window and choosing the two information rows leave no line under this log
    // target.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"info tray: Stop Measurement"}));
}

TEST_F(Tray, ConfirmedRestartAndQuitSetTheirFlagAndStartOneWorker) {
    struct Case {
        TrayItem item;
        Dialog expected;
        std::string line;
        // A pointer to member, so that each row can name the flag its item must set on whichever
        // supervisor is current.
        std::atomic<bool> Supervisor::*flag;
    };
    const Case cases[] = {
        {TrayItem::Restart,
         {"Restart the engine?",
          "It starts again from the autosave. A running measurement stops.",
          {"Cancel", "Restart"}},
         "info tray: Restart Engine",
         &Supervisor::restart_requested},
        {TrayItem::Quit,
         {"Quit Karvelt Engine?",
          "The engine shuts down and any measurement stops, until Karvelt starts it again.",
          {"Cancel", "Quit"}},
         "info tray: Quit",
         &Supervisor::quit_requested},
    };
    for (const Case& c : cases) {
        // A fresh supervisor for each row, so the flag set by Restart cannot carry over into the
        // Quit round. The fixture's counters do persist, hence the reset of stop_workers.
        sup = std::make_shared<Supervisor>();
        SetUp();
        stop_workers = 0;
        kv::test::LogCapture log(kTrayLogTarget);
        app->choose(c.item);
        run_pending_events();
        // The lines below dereference the dialog, so the test must stop here without one.
        ASSERT_NE(app->open_dialog(), nullptr);
        EXPECT_TRUE(dialog_is_toplevel());
        const Dialog d = shown_dialog();
        EXPECT_EQ(d.title, c.expected.title);
        EXPECT_EQ(d.text, c.expected.text);
        EXPECT_EQ(d.buttons, c.expected.buttons);
        EXPECT_TRUE(gtk_widget_has_default(
            gtk_dialog_get_widget_for_response(GTK_DIALOG(app->open_dialog()), GTK_RESPONSE_OK)))
            << "Return confirms";
        // Reads as (*sup).*(c.flag), since the dereference and the member access bind tighter than
        // the pointer-to-member operator.
        EXPECT_FALSE((*sup.*c.flag).load()) << "nothing before the answer";
        EXPECT_EQ(stop_workers, 0);

        // While it is open, other choices are ignored.
        app->choose(TrayItem::Open);
        // One of these two is the item whose dialog is already open, so choosing it again must not
        // add a second one. The single log line expected at the end covers this as well.
        app->choose(TrayItem::Quit);
        app->choose(TrayItem::Restart);
        EXPECT_EQ(opened, 0);

        answer(GTK_RESPONSE_OK);
        EXPECT_EQ(app->open_dialog(), nullptr);
        EXPECT_TRUE((*sup.*c.flag).load());
        EXPECT_EQ(stop_workers, 1);
        EXPECT_EQ(log.texts(), (std::vector<std::string>{c.line}));
    }
}

TEST_F(Tray, CancelOrClosingTheConfirmationChangesNothing) {
    // GTK sends the delete-event response when the window is closed without a button. The same app
    // serves all four rounds, so each also shows that the previous dialog was let go.
    for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT}) {
        for (TrayItem item : {TrayItem::Restart, TrayItem::Quit}) {
            kv::test::LogCapture log(kTrayLogTarget);
            app->choose(item);
            ASSERT_NE(app->open_dialog(), nullptr);
            answer(response);
            EXPECT_EQ(app->open_dialog(), nullptr);
            // The line is logged on confirmation and not on choosing, so a cancelled choice leaves
            // no trace.
            EXPECT_TRUE(log.texts().empty());
        }
    }
    // Nothing in the loop clears the flags, so one look afterwards covers all the rounds.
    EXPECT_FALSE(sup->restart_requested.load());
    EXPECT_FALSE(sup->quit_requested.load());
    EXPECT_EQ(stop_workers, 0);
    // And the menu works again afterwards.
    app->choose(TrayItem::Open);
    EXPECT_EQ(opened, 1);
}

// Uses no fixture, as decoding an image needs neither GTK nor a display.
TEST(TrayIcon, EverySizeDecodesAsAnRgbaTileWithClearCorners) {
    for (int size : kIconSizes) {
        const std::string png = icon_png(size);
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                            png.size(), nullptr));
        // Closing ends the data and fails if the image is incomplete, so it comes before the
        // pixbuf is read.
        ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
        // The loader owns the pixbuf, so it must live until the last pixel is read, and releasing
        // it at the end is enough.
        GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader);
        ASSERT_NE(pix, nullptr);
        EXPECT_EQ(gdk_pixbuf_get_width(pix), size);
        EXPECT_EQ(gdk_pixbuf_get_height(pix), size);
        // The pixel arithmetic below counts four bytes a pixel, which holds only with an alpha
        // channel.
        ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pix));
        const guchar* px = gdk_pixbuf_get_pixels(pix);
        const int stride = gdk_pixbuf_get_rowstride(pix);
        // Alpha is the fourth byte of a pixel, and rows are stride bytes apart, which may be more
        // than four times the width. With a stride of 64, the pixel at x 8, y 1 has its alpha at
        // 64 + 32 + 3 = 99.
        auto alpha = [&](int x, int y) { return px[y * stride + x * 4 + 3]; };
        EXPECT_EQ(alpha(0, 0), 0) << size;
        EXPECT_EQ(alpha(size - 1, size - 1), 0) << size;
        EXPECT_EQ(alpha(size / 2, size / 2), 255) << size;
        EXPECT_EQ(alpha(size / 2, 1), 255)
            << size << ": the tile reaches the edges between corners";
        g_object_unref(loader);
    }
}

}  // namespace
}  // namespace kv::supervisor::tray
