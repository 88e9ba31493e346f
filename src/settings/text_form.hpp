#pragma once
// Text form of the engine's and the window's settings records. A missing field takes the value
// of a new record (`d`), except `out_channels`, which is then empty so that no channel plays the
// generator until one is chosen; `out_channel` of older files is read and never written.
#include <array>
#include <string_view>
#include <tuple>

#include "project/text_form.hpp"
#include "ron/ron.hpp"
#include "settings/engine.hpp"
#include "settings/window.hpp"

namespace kv::ron {

template <>
struct Codec<kv::settings::View> : Enum<kv::settings::View> {
    static constexpr std::string_view name = "View";
    static constexpr std::array variants{unit("Transfer", kv::settings::View::Transfer),
                                         unit("Spl", kv::settings::View::Spl)};
};

template <>
struct Codec<kv::settings::Response> : Enum<kv::settings::Response> {
    static constexpr std::string_view name = "Response";
    static constexpr std::array variants{unit("Fast", kv::settings::Response::Fast),
                                         unit("Medium", kv::settings::Response::Medium),
                                         unit("Slow", kv::settings::Response::Slow)};
};

template <>
struct Codec<kv::settings::LimitWeighting> : Enum<kv::settings::LimitWeighting> {
    static constexpr std::string_view name = "LimitWeighting";
    static constexpr std::array variants{unit("A", kv::settings::LimitWeighting::A),
                                         unit("C", kv::settings::LimitWeighting::C)};
};

template <>
struct Codec<kv::settings::SplLimit> : Record<kv::settings::SplLimit> {
    using T = kv::settings::SplLimit;
    static constexpr std::string_view name = "SplLimit";
    static inline const T d{};
    static inline const auto fields = std::tuple{
        field("level_db", &T::level_db).or_value(d.level_db),
        field("window_min", &T::window_min).or_value(d.window_min),
        field("weighting", &T::weighting).or_value(d.weighting),
    };
};

template <>
struct Codec<kv::settings::Clocks> : Enum<kv::settings::Clocks> {
    static constexpr std::string_view name = "Clocks";
    static constexpr std::array variants{unit("Auto", kv::settings::Clocks::Auto),
                                         unit("One", kv::settings::Clocks::One),
                                         unit("Two", kv::settings::Clocks::Two)};
};

template <>
struct Codec<kv::tf::Signal> : Enum<kv::tf::Signal> {
    static constexpr std::string_view name = "Signal";
    static constexpr std::array variants{
        unit("Off", kv::tf::Signal::Off), unit("Sine", kv::tf::Signal::Sine),
        unit("Pink", kv::tf::Signal::Pink), unit("Sweep", kv::tf::Signal::Sweep),
        unit("Chirp", kv::tf::Signal::Chirp)};
};

template <>
struct Codec<kv::settings::Input> : Record<kv::settings::Input> {
    using T = kv::settings::Input;
    static constexpr std::string_view name = "Input";
    static inline const T d{};
    static inline const auto fields = std::tuple{
        field("host", &T::host).or_value(d.host),
        field("device", &T::device).or_value(d.device),
        field("device_name", &T::device_name).or_value(d.device_name),
        field("mic_channel", &T::mic_channel).or_value(d.mic_channel),
        field("sample_rate", &T::sample_rate).or_value(d.sample_rate),
        field("mic_cal_path", &T::mic_cal_path).or_value(d.mic_cal_path),
    };
};

template <>
struct Codec<kv::settings::EngineSettings> : Record<kv::settings::EngineSettings> {
    using T = kv::settings::EngineSettings;
    static constexpr std::string_view name = "EngineSettings";
    static inline const T d = T::defaults();
    static inline const auto fields = std::tuple{
        field("host", &T::host).or_value(d.host),
        field("device", &T::device).or_value(d.device),
        field("device_name", &T::device_name).or_value(d.device_name),
        field("mic_channel", &T::mic_channel).or_value(d.mic_channel),
        field("mic_invert", &T::mic_invert).or_value(d.mic_invert),
        field("ref_channel", &T::ref_channel).or_value(d.ref_channel),
        field("sample_rate", &T::sample_rate).or_value(d.sample_rate),
        field("average_secs", &T::average_secs).or_value(d.average_secs),
        field("coherence_threshold", &T::coherence_threshold).or_value(d.coherence_threshold),
        field("view", &T::view).or_value(d.view),
        field("spl_response", &T::spl_response).or_value(d.spl_response),
        field("spl_fft", &T::spl_fft).or_value(d.spl_fft),
        field("spl_input", &T::spl_input).or_value(d.spl_input),
        field("spl_peak_decay", &T::spl_peak_decay).or_value(d.spl_peak_decay),
        field("spl_leq_short_secs", &T::spl_leq_short_secs).or_value(d.spl_leq_short_secs),
        field("spl_leq_long_secs", &T::spl_leq_long_secs).or_value(d.spl_leq_long_secs),
        field("spl_limit", &T::spl_limit).or_value(d.spl_limit),
        field("spl_log_days", &T::spl_log_days).or_value(d.spl_log_days),
        field("mic_cal_path", &T::mic_cal_path).or_value(d.mic_cal_path),
        field("spl_offset_db", &T::spl_offset_db).or_value(d.spl_offset_db),
        field("accumulate", &T::accumulate).or_value(d.accumulate),
        field("find_on_start", &T::find_on_start).or_value(d.find_on_start),
        field("stop_on_capture", &T::stop_on_capture).or_value(d.stop_on_capture),
        field("cycles", &T::cycles).or_value(d.cycles),
        field("delay_ms", &T::delay_ms).or_value(d.delay_ms),
        field("latency_ms", &T::latency_ms).or_value(d.latency_ms),
        field("temperature_c", &T::temperature_c).or_value(d.temperature_c),
        field("humidity_pct", &T::humidity_pct).or_value(d.humidity_pct),
        field("ref_internal", &T::ref_internal).or_value(d.ref_internal),
        field("clocks", &T::clocks).or_value(d.clocks),
        field("out_device", &T::out_device).or_value(d.out_device),
        field("out_channels", &T::out_channels).or_zero(),
        field("out_channel", &T::out_channel).or_value(T::kNoChannel).read_only(),
        field("signal", &T::signal).or_value(d.signal),
        field("sine_hz", &T::sine_hz).or_value(d.sine_hz),
        field("sweep_secs", &T::sweep_secs).or_value(d.sweep_secs),
        field("gen_db", &T::gen_db).or_value(d.gen_db),
        field("target", &T::target).or_value(d.target),
        field("bass_db", &T::bass_db).or_value(d.bass_db),
    };
};

template <>
struct Codec<kv::settings::UiSize> : Enum<kv::settings::UiSize> {
    static constexpr std::string_view name = "UiSize";
    static constexpr std::array variants{unit("Tiny", kv::settings::UiSize::Tiny),
                                         unit("Small", kv::settings::UiSize::Small),
                                         unit("Normal", kv::settings::UiSize::Normal)};
};

template <>
struct Codec<kv::settings::Weighting> : Enum<kv::settings::Weighting> {
    static constexpr std::string_view name = "Weighting";
    static constexpr std::array variants{unit("Z", kv::settings::Weighting::Z),
                                         unit("A", kv::settings::Weighting::A),
                                         unit("C", kv::settings::Weighting::C)};
};

template <>
struct Codec<kv::settings::Settings> : Record<kv::settings::Settings> {
    using T = kv::settings::Settings;
    static constexpr std::string_view name = "Settings";
    static inline const T d{};
    static inline const auto fields = std::tuple{
        field("dark_mode", &T::dark_mode).or_value(d.dark_mode),
        field("ui_size", &T::ui_size).or_value(d.ui_size),
        field("show_ir", &T::show_ir).or_value(d.show_ir),
        field("show_coh", &T::show_coh).or_value(d.show_coh),
        field("show_mag", &T::show_mag).or_value(d.show_mag),
        field("wing_ip", &T::wing_ip).or_value(d.wing_ip),
        field("wing_target", &T::wing_target).or_value(d.wing_target),
        field("wing_parts", &T::wing_parts).or_value(d.wing_parts),
        field("show_phase", &T::show_phase).or_value(d.show_phase),
        field("show_rta", &T::show_rta).or_value(d.show_rta),
        field("show_reflect", &T::show_reflect).or_value(d.show_reflect),
        field("weighting", &T::weighting).or_value(d.weighting),
        field("spl_smoothing", &T::spl_smoothing).or_value(d.spl_smoothing),
        field("spl_range_top_db", &T::spl_range_top_db).or_value(d.spl_range_top_db),
        field("spl_range_bottom_db", &T::spl_range_bottom_db).or_value(d.spl_range_bottom_db),
        field("smoothing", &T::smoothing).or_value(d.smoothing),
        field("left_pane", &T::left_pane).or_value(d.left_pane),
        field("right_pane", &T::right_pane).or_value(d.right_pane),
        field("left_width", &T::left_width).or_value(d.left_width),
        field("right_width", &T::right_width).or_value(d.right_width),
        field("recent_projects", &T::recent_projects).or_value(d.recent_projects),
        field("last_project", &T::last_project).or_value(d.last_project),
        field("folded", &T::folded).or_value(d.folded),
    };
};

}  // namespace kv::ron
