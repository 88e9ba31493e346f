#pragma once
// What the tray's menu shows, apart from how it is drawn: its two status lines, whether Stop
// Measurement can be chosen, and the confirmations of Restart and Quit.
//
// Threads: a TrayMenuState belongs to the thread that owns the menu.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::supervisor {

inline constexpr std::string_view kTrayTitle = "Karvelt Engine";
inline constexpr std::string_view kOpenText = "Open Karvelt";
inline constexpr std::string_view kStopMeasurementText = "Stop Measurement";
inline constexpr std::string_view kRestartText = "Restart Engine";
inline constexpr std::string_view kQuitText = "Quit Karvelt Engine";

struct Confirmation {
    std::string_view title;
    std::string_view text;
    std::string_view ok_label;
};
inline constexpr Confirmation kRestartConfirmation{
    "Restart the engine?", "It starts again from the autosave. A running measurement stops.",
    "Restart"};
inline constexpr Confirmation kQuitConfirmation{
    "Quit Karvelt Engine?",
    "The engine shuts down and any measurement stops, until Karvelt starts it again.", "Quit"};

// The first line: the supervisor's status, with " · measuring" while the engine measures.
std::string status_line(std::string_view status, bool measuring);
// The second line: where tablets find the remote page. Without a page folder to serve there is
// no address to offer: the remote would only answer that it has no page.
std::string page_line(bool page_installed, bool port_taken,
                      const std::vector<std::string>& lan_urls);

// The changes one refresh makes; unchanged texts are not set again.
struct TrayMenuUpdate {
    std::optional<std::string> status;
    std::optional<std::string> page;
    std::optional<bool> stop_enabled;
    bool operator==(const TrayMenuUpdate&) const = default;
};

class TrayMenuState {
  public:
    TrayMenuUpdate refresh(std::string_view status, bool measuring, bool page_installed,
                           bool port_taken, const std::vector<std::string>& lan_urls);

  private:
    std::string status_shown_;
    std::string page_shown_;
    bool stop_enabled_ = false;
};

}  // namespace kv::supervisor
