#include "ui/link/commands.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "project/records.hpp"
#include "proto/edit.hpp"
#include "strip/design.hpp"

namespace kv::ui::link {

namespace {

std::mutex queue_mu;
std::optional<CommandSender> queue_slot;

// A double narrowed to a float; values beyond the float range become its infinities.
float narrow(double v) {
    if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (v < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

template <class T>
std::optional<T> read_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    T value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

float clamped(double v, double lo, double hi) {
    return narrow(std::clamp(v, lo, hi));
}

}  // namespace

// A text that reads as NaN counts as unreadable: a NaN in the store never equals itself, so
// every later click would write and send again.
std::optional<float> read_decimal(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    const char* end = text.data() + text.size();
    float value = 0.0f;
    auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the float's range: the nearest float, as the double or its exponent says.
        double wide = 0.0;
        auto [wptr, wec] = std::from_chars(text.data(), end, wide, std::chars_format::general);
        if (wptr != end) return std::nullopt;
        if (wec == std::errc::result_out_of_range) {
            const bool negative = text.starts_with('-');
            const auto e = text.find_first_of("eE");
            const bool tiny =
                e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
            const float magnitude = tiny ? 0.0f : std::numeric_limits<float>::infinity();
            return negative ? -magnitude : magnitude;
        }
        if (wec != std::errc{}) return std::nullopt;
        return narrow(wide);
    }
    if (ec != std::errc{} || ptr != end || std::isnan(value)) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> read_u32(std::string_view text) {
    return read_unsigned<std::uint32_t>(text);
}

std::optional<std::uint64_t> read_u64(std::string_view text) {
    return read_unsigned<std::uint64_t>(text);
}

bool install_command_queue(CommandSender sender) {
    std::lock_guard lock(queue_mu);
    if (queue_slot) return false;
    queue_slot.emplace(std::move(sender));
    return true;
}

void queue_command(LinkMessage message) {
    std::lock_guard lock(queue_mu);
    // Without a queue, or once the link task has ended, the message is dropped here (a reply
    // channel in it wakes its receiver empty-handed).
    if (queue_slot) queue_slot->send(std::move(message));
}

void send_if_connected(LinkMessage message) {
    if (link_connected.load()) queue_command(std::move(message));
}

void send_design(const EngineLink& link, project::Source strip) {
    if (!link_connected.load()) return;
    strip::sanitize(strip);
    proto::Edit edit = proto::edit::Source{std::move(strip)};
    const bool applied = change_held(link, touches_traces(edit), [&](proto::State& held) {
        if (!proto::apply_edit(held.project, edit)) return false;
        held.file.dirty = true;
        return true;
    });
    if (!applied) return;
    apply_engine_state(link, StatePart::Project);
    apply_engine_state(link, StatePart::Files);
    send_if_connected(proto::Command(proto::cmd::Edit{std::move(edit)}));
}

void update_engine_settings(const SettingsStore& store,
                            const std::function<void(settings::EngineSettings&)>& change) {
    if (!link_connected.load()) return;
    settings::EngineSettings copy = store.peek();
    change(copy);
    if (store.peek() == copy) return;
    store.set(copy);
    send_if_connected(proto::Command(proto::cmd::SetSettings{std::move(copy)}));
}

void write_store_field(const SettingsStore& store, settings::View view) {
    update_engine_settings(store, [&](settings::EngineSettings& s) { s.view = view; });
}

void set_accumulate(const SettingsStore& store, bool on) {
    update_engine_settings(store, [&](settings::EngineSettings& s) { s.accumulate = on; });
}

void toggle_accumulate(const SettingsStore& store, bool shown) {
    set_accumulate(store, !shown);
}

void toggle_find_on_start(const SettingsStore& store) {
    update_engine_settings(store,
                           [](settings::EngineSettings& s) { s.find_on_start = !s.find_on_start; });
}

void toggle_stop_on_capture(const SettingsStore& store) {
    update_engine_settings(
        store, [](settings::EngineSettings& s) { s.stop_on_capture = !s.stop_on_capture; });
}

void set_response_label(const SettingsStore& store, std::string_view label) {
    std::optional<settings::Response> response;
    if (label == "Fast (~125 ms)") response = settings::Response::Fast;
    if (label == "Medium (~500 ms)") response = settings::Response::Medium;
    if (label == "Slow (~1 s)") response = settings::Response::Slow;
    if (!response) return;
    update_engine_settings(store, [&](settings::EngineSettings& s) { s.spl_response = *response; });
}

void set_cycles_text(const SettingsStore& store, std::string_view text) {
    const float cycles = project::snap_cycles(read_decimal(text).value_or(0.0f));
    update_engine_settings(store, [&](settings::EngineSettings& s) { s.cycles = cycles; });
}

void set_peak_decay_text(const SettingsStore& store, std::string_view text) {
    const float decay = read_decimal(text).value_or(6.0f);
    update_engine_settings(store, [&](settings::EngineSettings& s) { s.spl_peak_decay = decay; });
}

void set_leq_short_text(const SettingsStore& store, std::string_view text) {
    const std::uint32_t secs = read_u32(text).value_or(60);
    update_engine_settings(store,
                           [&](settings::EngineSettings& s) { s.spl_leq_short_secs = secs; });
}

void set_leq_long_text(const SettingsStore& store, std::string_view text) {
    const std::uint32_t secs = read_u32(text).value_or(900);
    update_engine_settings(store, [&](settings::EngineSettings& s) { s.spl_leq_long_secs = secs; });
}

void set_target_label(const SettingsStore& store, std::string_view label) {
    // Anything but the two curves' labels is the choice of no target.
    std::optional<project::Curve> target;
    if (label == "Flat") target = project::Curve::Flat;
    if (label == "Live PA") target = project::Curve::LivePa;
    update_engine_settings(store, [&](settings::EngineSettings& s) { s.target = target; });
}

void set_temperature(const SettingsStore& store, double celsius) {
    if (std::isnan(celsius)) return;
    const float t = clamped(celsius, -30.0, 50.0);
    update_engine_settings(store, [&](settings::EngineSettings& s) { s.temperature_c = t; });
}

void set_humidity(const SettingsStore& store, double percent) {
    if (std::isnan(percent)) return;
    const float h = clamped(percent, 0.0, 100.0);
    update_engine_settings(store, [&](settings::EngineSettings& s) { s.humidity_pct = h; });
}

void set_spl_offset(const SettingsStore& store, double db) {
    const float offset = std::isnan(db) ? 0.0f : clamped(db, -200.0, 200.0);
    update_engine_settings(store, [&](settings::EngineSettings& s) { s.spl_offset_db = offset; });
}

void set_bass(const SettingsStore& store, double db) {
    if (std::isnan(db)) return;
    const float bass = clamped(db, 0.0, 20.0);
    update_engine_settings(store, [&](settings::EngineSettings& s) { s.bass_db = bass; });
}

void set_latency(const SettingsStore& store, double ms) {
    const float latency = ms > 0.0 ? narrow(ms) : 0.0f;
    update_engine_settings(store, [&](settings::EngineSettings& s) { s.latency_ms = latency; });
}

void calibrate_spl_offset(const EngineLink& link) {
    FramesReceiver newest = read_link_store(link.frames);
    const proto::Frames frames = newest.borrow();
    if (!frames.meter) return;
    set_spl_offset(link.settings, 94.0 - static_cast<double>(frames.meter->mic_db));
}

void set_delay_value(double ms) {
    const float value = std::isnan(ms) ? 0.0f : std::clamp(narrow(ms), 0.0f, 500.0f);
    send_if_connected(proto::Command(proto::cmd::SetDelay{value}));
}

namespace detail {
void reset_process_link_for_tests() {
    std::optional<CommandSender> old;
    {
        std::lock_guard lock(queue_mu);
        old.swap(queue_slot);
    }
    link_connected.store(false);
}
}  // namespace detail

}  // namespace kv::ui::link
