#pragma once
// The window's settings store: its preferences in one reactive store of the interface
// framework, changed only through the handlers of settings/toggles.hpp, which save settings.ron
// after every change. Window code only: the engine never links the framework.
#include "dravik/reactive.hpp"
#include "settings/toggles.hpp"
#include "settings/window.hpp"

namespace kv::ui::state {

using SettingsStore = dravik::Store<settings::Settings>;

// The store the window's root component provides: settings.ron as loaded and clamped. Made
// inside a render of the root component (it belongs to that component's runtime).
inline SettingsStore use_settings_store() {
    return dravik::use_store([] { return settings::Settings::load(); });
}

}  // namespace kv::ui::state
