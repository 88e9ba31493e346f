#pragma once
// The tray's menu and its actions on GTK: the menu's items, their refresh from the supervisor's
// state, the confirmations of Restart and Quit, and what each item does.
//
// Threads: main thread only (GTK). The actions it starts run on threads of their own.
#include <gtk/gtk.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "supervisor/supervisor.hpp"
#include "supervisor/tray_menu.hpp"

namespace kv::supervisor::tray {

enum class TrayItem { Status, Page, Open, StopMeasurement, Restart, Quit };

// What the items do once chosen (and confirmed); each returns at once.
struct TrayActions {
    std::function<void()> open_window;
    std::function<void()> stop_measurement;
    std::function<void()> stop_worker;
};

// The real actions: start `exe` without arguments; Stop Measurement; the stop worker.
TrayActions real_actions(std::shared_ptr<Supervisor> sup, std::filesystem::path exe);

class TrayApp {
  public:
    // page_installed: whether the web remote has a page folder to serve (empty: none);
    // lan_urls: this machine's addresses of that page (empty: none).
    TrayApp(std::shared_ptr<Supervisor> sup, TrayActions actions,
            std::function<bool()> page_installed,
            std::function<std::vector<std::string>()> lan_urls);
    ~TrayApp();
    TrayApp(const TrayApp&) = delete;
    TrayApp& operator=(const TrayApp&) = delete;

    GtkMenu* menu() const { return menu_; }
    GtkWidget* item(TrayItem which) const { return items_[static_cast<int>(which)]; }

    // Brings the status lines and Stop Measurement up to date with the supervisor's state.
    void refresh_tray_menu();
    // What choosing an item does. While a confirmation is open, other choices are ignored.
    void choose(TrayItem which);
    // The confirmation on screen, if any.
    GtkWidget* open_dialog() const { return dialog_; }

  private:
    void confirm(const Confirmation& c, TrayItem which);
    void confirmed(TrayItem which);

    std::shared_ptr<Supervisor> sup_;
    TrayActions actions_;
    std::function<bool()> page_installed_;
    std::function<std::vector<std::string>()> lan_urls_;
    TrayMenuState shown_;
    GtkMenu* menu_ = nullptr;
    std::array<GtkWidget*, 6> items_{};
    GtkWidget* dialog_ = nullptr;
};

}  // namespace kv::supervisor::tray
