#pragma once
// Cards of the Config tab after the Input and Measurement cards: Readout (target curve, rig
// latency, air, interface size), Generator (signal, level, output device and channels) and
// Engine (start at login); and the pinned card under every tab of the transfer view (smoothing,
// reflections, gating cycles, the locked drawing level).
//
// Engine settings change through the link's setting writers and the setting edits (nothing while
// the link is down; the card shows the engine's last values); window settings are saved at once;
// the lock is window state. Interface thread only.
#include <cstdint>
#include <string>
#include <vector>

#include "dravik/dravik.hpp"
#include "project/snapshot.hpp"
#include "ui/link/engine_link.hpp"
#include "ui/panels/start_at_login.hpp"
#include "ui/state/settings_store.hpp"
#include "ui/state/window_state.hpp"

namespace kv::ui::panels {

struct ReadoutCardProps {
    link::SettingsStore engine;
    state::SettingsStore settings;
    static constexpr auto fields() {
        return dravik::fields(&ReadoutCardProps::engine, &ReadoutCardProps::settings);
    }
};

dravik::Node readout_card(const ReadoutCardProps& props);

struct GeneratorCardProps {
    link::EngineLink link;
    static constexpr auto fields() { return dravik::fields(&GeneratorCardProps::link); }
};

dravik::Node generator_card(const GeneratorCardProps& props);

// The channel rows of the Generator card: one per output channel of the device (`channels`),
// and on up to the highest ticked one; never more than the window's channel limit.
struct ChannelRow {
    std::uint64_t index = 0;
    bool ticked = false;
    bool on_device = true;
    bool operator==(const ChannelRow&) const = default;
};
std::vector<ChannelRow> channel_rows(std::uint32_t channels,
                                     const std::vector<std::uint64_t>& ticked);

// Takes the window's blocking pool from the root's context.
struct EngineCardProps {
    LoginState login;
    state::DialogState dialog;
    static constexpr auto fields() {
        return dravik::fields(&EngineCardProps::login, &EngineCardProps::dialog);
    }
};

// A placeholder until the start-at-login state has been read.
dravik::Node engine_card(const EngineCardProps& props);

struct PinnedCardProps {
    state::SettingsStore settings;
    link::SettingsStore engine;
    dravik::Signal<project::Snapshot> snapshot;
    dravik::Signal<std::optional<state::LockedLevel>> locked_level;
    dravik::Signal<float> level_now;
    static constexpr auto fields() {
        using P = PinnedCardProps;
        return dravik::fields(&P::settings, &P::engine, &P::snapshot, &P::locked_level,
                              &P::level_now);
    }
};

dravik::Node pinned_card(const PinnedCardProps& props);

// The lowest frequency at which `cycles` cycles fit in half an analysis frame: of the live frame
// when there is one, else of the frame a run at `rate` would use. "Off" for 0.
std::string cycles_label(std::uint32_t cycles, const project::Snapshot& snapshot,
                         std::uint32_t rate);

}  // namespace kv::ui::panels
