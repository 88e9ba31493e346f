#pragma once
// The level view's SPL log card, beside the SPL card where the LAeq windows are set: the venue's
// limit (level, window, weighting: an engine setting, sent as every setting is) and the log's
// export (a line a second or a minute, of the span the history shows).
//
// Interface thread only. The limit's writers do nothing while the link is down.
#include <string>
#include <vector>

#include "dravik/dravik.hpp"
#include "ui/link/engine_link.hpp"
#include "ui/state/spl_choice.hpp"

namespace kv::ui::panels {

struct SplLogCardProps {
    link::EngineLink link;
    dravik::Signal<state::SplChoice> choice;
    // Starts the export (the File menu's "Export SPL log…").
    dravik::Callback<> export_log;
    static constexpr auto fields() {
        using P = SplLogCardProps;
        return dravik::fields(&P::link, &P::choice, &P::export_log);
    }
};

dravik::Node spl_log_card(const SplLogCardProps& props);

// The window choices the card offers, in minutes: the engine takes any whole minute in 5…60.
inline const std::vector<std::uint32_t> kLimitWindows{5, 10, 15, 20, 30, 45, 60};

// Sets the limit's level (clamped as the engine clamps it; NaN changes nothing), its window in
// minutes ("15"; anything else unreadable changes nothing) or its weighting ("A" or "C").
void set_limit_level(const link::SettingsStore& store, double db);
void set_limit_window_text(const link::SettingsStore& store, const std::string& minutes);
void set_limit_weighting_text(const link::SettingsStore& store, const std::string& letter);

}  // namespace kv::ui::panels
