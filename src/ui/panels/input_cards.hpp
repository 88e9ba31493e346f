#pragma once
// The first cards of the right pane: the Input card (driver, device, microphone and reference
// channels, whether input and output share a clock, rate and calibration of the input the
// current view measures with) and, in the level view, the SPL card (the meter's weighting,
// response, FFT, decay, range, LAeq times, smoothing and calibration offset).
//
// Engine settings change through the setting edits (nothing while the link is down; the card
// then shows the engine's last values); window settings are saved at once. Every option list
// comes from the link's device lists as they are now, so a device plugged in or out shows at the
// next render. Interface thread only.
#include <string>

#include "dravik/dravik.hpp"
#include "proto/records.hpp"
#include "ui/link/engine_link.hpp"
#include "ui/state/settings_store.hpp"

namespace kv::ui::panels {

// The Mic cal choices that are actions, not calibrations: a NUL never stands in a file name.
inline const std::string kAddCalibration = std::string(1, '\0') + "add";
inline const std::string kRemoveCalibration = std::string(1, '\0') + "remove";

struct InputCardProps {
    link::EngineLink link;
    // Opens the calibration file dialog.
    dravik::Callback<> add_calibration;
    // Asks whether to remove the named calibration from the library.
    dravik::Callback<std::string> remove_calibration;
    // The level view's input ("SPL Input"), else the transfer-function input ("Input").
    bool spl = false;
    static constexpr auto fields() {
        using P = InputCardProps;
        return dravik::fields(&P::link, &P::add_calibration, &P::remove_calibration, &P::spl);
    }
};

dravik::Node input_card(const InputCardProps& props);

struct SplCardProps {
    link::EngineLink link;
    state::SettingsStore settings;
    // The newest meter frame the window drew: the calibrate button needs a running meter.
    dravik::Signal<proto::MeterSnapshot> meter;
    static constexpr auto fields() {
        using P = SplCardProps;
        return dravik::fields(&P::link, &P::settings, &P::meter);
    }
};

dravik::Node spl_card(const SplCardProps& props);

// "{n} · {fs / n:.1} Hz · {1000 n / fs:.0} ms": the FFT choice's label at the meter's rate.
std::string fft_label(std::uint64_t n, std::uint32_t rate);

}  // namespace kv::ui::panels
