#include "supervisor/tray_menu.hpp"

namespace kv::supervisor {

std::string status_line(std::string_view status, bool measuring) {
    std::string line(status);
    if (measuring) line += " \u00b7 measuring";
    return line;
}

std::string page_line(bool page_installed, bool port_taken,
                      const std::vector<std::string>& lan_urls) {
    if (!page_installed) return "iPad page: none installed";
    if (port_taken) return "iPad page: port taken";
    if (lan_urls.empty()) return "iPad page: no network";
    std::string line = "iPad page: ";
    for (std::size_t i = 0; i < lan_urls.size(); ++i) {
        if (i > 0) line += " \u00b7 ";
        line += lan_urls[i];
    }
    return line;
}

TrayMenuUpdate TrayMenuState::refresh(std::string_view status, bool measuring, bool page_installed,
                                      bool port_taken, const std::vector<std::string>& lan_urls) {
    TrayMenuUpdate update;
    std::string s = status_line(status, measuring);
    if (s != status_shown_) {
        status_shown_ = s;
        update.status = std::move(s);
    }
    std::string p = page_line(page_installed, port_taken, lan_urls);
    if (p != page_shown_) {
        page_shown_ = p;
        update.page = std::move(p);
    }
    if (measuring != stop_enabled_) {
        stop_enabled_ = measuring;
        update.stop_enabled = measuring;
    }
    return update;
}

}  // namespace kv::supervisor
