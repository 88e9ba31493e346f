#pragma once
// The engine's settings record: audio host, devices and channels, averaging, the level meter,
// the test signal and the values the window keeps with the engine. Stored in engine.ron and sent
// whole in the engine protocol; its text form is described in settings/text_form.hpp.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/strip_records.hpp"
#include "tf/signal.hpp"

namespace kv::settings {

enum class View : std::uint8_t { Transfer, Spl };
enum class Response : std::uint8_t { Fast, Medium, Slow };
enum class LimitWeighting : std::uint8_t { A, C };

// The venue's exposure limit that the SPL log's rolling level is held against.
struct SplLimit {
    static constexpr float kMinDb = 40.0f;
    static constexpr float kMaxDb = 140.0f;
    static constexpr std::uint32_t kMinWindowMin = 5;
    static constexpr std::uint32_t kMaxWindowMin = 60;

    float level_db = 100.0f;
    std::uint32_t window_min = 15;
    LimitWeighting weighting = LimitWeighting::A;
    bool operator==(const SplLimit&) const = default;
};

// Whether the measurement's input and output run on one clock. `Auto` reads it from the set-up:
// an external reference is a channel of the microphone's own device, and an output on the
// input's own card shares its clock; only the internal reference played on another device can
// drift against the input.
enum class Clocks : std::uint8_t { Auto, One, Two };

// One input choice: the level meter's own, or the transfer-function input gathered from the
// top-level fields of EngineSettings.
struct Input {
    std::string host;
    std::string device;
    std::string device_name;
    std::uint64_t mic_channel = 0;
    std::uint32_t sample_rate = 48000;
    std::string mic_cal_path;
    bool operator==(const Input&) const = default;
};

// Which parts of a running measurement or meter a settings change touches, in protocol order.
struct SettingsChanges {
    bool view = false;
    bool transfer_input = false;
    bool generator = false;
    bool accumulate = false;
    bool cycles = false;
    bool spl_input = false;
    bool response = false;
    bool peak_decay = false;
    bool leq = false;

    std::array<bool, 9> flags() const {
        return {view,      transfer_input, generator,  accumulate, cycles,
                spl_input, response,       peak_decay, leq};
    }
    bool operator==(const SettingsChanges&) const = default;
};

struct EngineSettings {
    // The legacy single output channel is held as this value while absent.
    static constexpr std::uint64_t kNoChannel = UINT64_MAX;
    // Output channels from here on are dropped by sanitising: no card has that many (a MADI or
    // network card has 64 to 128), and the window draws a row for every ticked one.
    static constexpr std::uint64_t kChannelLimit = 256;
    // Longest sweep period in samples a run may be asked for: 30 s at 48 kHz. A sweep layer
    // costs about a hundred bytes per sample of its period, so 30 s at 768 kHz would be ~2 GB.
    static constexpr std::uint32_t kMaxSweepSamples = 1'440'000;
    // The longest host, device id or device name a record may hold, in characters: real ones
    // are a few dozen, and every client and engine.ron carry them whole.
    static constexpr std::size_t kMaxNameChars = 1024;
    // The longest calibration path, in bytes: the most a path on Linux may be.
    static constexpr std::size_t kMaxPathBytes = 4096;

    std::string host;
    std::string device;
    std::string device_name;
    std::uint64_t mic_channel = 0;
    bool mic_invert = false;
    std::uint64_t ref_channel = 1;
    std::uint32_t sample_rate = 48000;
    float average_secs = 3.0f;
    float coherence_threshold = 0.7f;
    View view = View::Transfer;
    Response spl_response = Response::Fast;
    std::uint64_t spl_fft = 8192;
    Input spl_input;
    float spl_peak_decay = 6.0f;
    std::uint32_t spl_leq_short_secs = 60;
    std::uint32_t spl_leq_long_secs = 900;
    SplLimit spl_limit;
    // Days of SPL log kept; older days' files are removed at start.
    std::uint32_t spl_log_days = 90;
    static constexpr std::uint32_t kMaxSplLogDays = 3660;
    std::string mic_cal_path;
    float spl_offset_db = 0.0f;
    bool accumulate = true;
    bool find_on_start = false;
    bool stop_on_capture = false;
    float cycles = 0.0f;
    float delay_ms = 0.0f;
    float latency_ms = 0.0f;
    float temperature_c = 20.0f;
    float humidity_pct = 50.0f;
    bool ref_internal = false;
    Clocks clocks = Clocks::Auto;
    std::string out_device;
    std::vector<std::uint64_t> out_channels{0};
    std::uint64_t out_channel = kNoChannel;  // read from older files, never written
    tf::Signal signal = tf::Signal::Off;
    float sine_hz = 1000.0f;
    float sweep_secs = 4.0f;
    float gen_db = -20.0f;
    std::optional<project::Curve> target = project::Curve::LivePa;
    float bass_db = 6.0f;

    bool operator==(const EngineSettings&) const = default;

    // `default` is a keyword.
    static EngineSettings defaults() { return EngineSettings{}; }

    // Brings every numeric field the engine computes with into its range.
    void sanitize();
    // The first text field longer than its limit, as "out_device holds 14680064 characters,
    // more than the 1024 it may hold"; nothing when every one fits. Such a record is refused
    // whole, never cut: a cut id names another device.
    std::optional<std::string> overlong_text() const;
    // Moves a present legacy `out_channel` into `out_channels` as its only element.
    void adopt_legacy_out_channel();

    // The input choice of the SPL view (`spl`) or of the transfer-function view.
    Input input(bool spl) const;
    void set_input(bool spl, const Input& in);

    static SettingsChanges changes(const EngineSettings& old_settings,
                                   const EngineSettings& new_settings);

    // The file: load never fails (defaults after a log line) and is not sanitised; save logs
    // its failures and leaves the old file.
    static EngineSettings load(const std::filesystem::path& path, std::string_view label);
    static void save(const std::filesystem::path& path, const EngineSettings& settings);
};

// The longest sweep in seconds whose period at `sample_rate` stays within kMaxSweepSamples.
float max_sweep_secs(std::uint32_t sample_rate);

}  // namespace kv::settings
