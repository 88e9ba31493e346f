#pragma once
// Everything the window asks of the engine leaves through one process-wide queue: commands for
// the engine and the link's own requests (start, stop, restart the engine). On top of it, the
// senders that change a source's strip and the engine's settings from the window's controls.
//
// Threads: `queue_command` and `send_if_connected` may be called from any thread and never
// block. `send_design`, the settings writers and `calibrate_spl_offset` run on the interface
// thread, where the store and the link's signals live.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "dravik/channels.hpp"
#include "project/strip_records.hpp"
#include "proto/command.hpp"
#include "settings/engine.hpp"
#include "ui/link/engine_link.hpp"

namespace kv::ui::link {

namespace request {
// Want the engine again, and start it at once when it is absent.
struct StartEngine {};
// Shut the engine down and stop wanting it. The reply, when given, says once the request was
// carried out whether the engine closed its connection in time (true) or was left running
// (false); it is dropped without a value when the request was replaced or never carried out.
struct StopEngine {
    std::optional<dravik::OneshotSender<bool>> reply;
};
// Shut the engine down and start it again.
struct RestartEngine {};
}  // namespace request

// One item of the command queue.
struct LinkMessage : std::variant<proto::Command, request::StartEngine, request::StopEngine,
                                  request::RestartEngine> {
    using variant::variant;
};

using CommandSender = dravik::MpscSender<LinkMessage>;
using CommandReceiver = dravik::MpscReceiver<LinkMessage>;

// Installs the process's queue: the first link of the process does it, and later calls leave
// the first in place (false).
bool install_command_queue(CommandSender sender);

// Puts the message on the queue. Dropped when no link was ever made or its task has ended.
void queue_command(LinkMessage message);
// The same, only while the link is up; dropped otherwise.
void send_if_connected(LinkMessage message);

// Applies a strip edit to the window's copy at once (marking the project unsaved) and sends it
// to the engine. Nothing happens while the link is down or for a strip whose name is not among
// the project's sources.
void send_design(const EngineLink& link, project::Source strip);

// ---- Value texts of the controls' choices

// A decimal number as the standard float syntax writes it ("-1.5", "+2", ".5", "3e2", "inf"),
// beyond the float's range its nearest float; none for anything else, NaN included.
std::optional<float> read_decimal(std::string_view text);
// An unsigned decimal: one optional "+", then digits only, within the type's range.
std::optional<std::uint32_t> read_u32(std::string_view text);
std::optional<std::uint64_t> read_u64(std::string_view text);

// ---- Settings writers: each sets one field of the engine-settings store from a control and,
// when the value really changed, sends the whole settings to the engine. While the link is down
// they do nothing at all.

// The general writer: `change` edits a copy of the settings.
void update_engine_settings(const SettingsStore& store,
                            const std::function<void(settings::EngineSettings&)>& change);

void write_store_field(const SettingsStore& store, settings::View view);
void set_accumulate(const SettingsStore& store, bool on);
// `shown`: the value the control showed when it was rendered.
void toggle_accumulate(const SettingsStore& store, bool shown);
void toggle_find_on_start(const SettingsStore& store);
void toggle_stop_on_capture(const SettingsStore& store);
// "Fast (~125 ms)", "Medium (~500 ms)", "Slow (~1 s)"; any other label changes nothing.
void set_response_label(const SettingsStore& store, std::string_view label);
// A decimal number snapped to 4, 6, 8, 10, 16 or 24 (a tie to the smaller); 0 when it is not
// above 0 or not readable.
void set_cycles_text(const SettingsStore& store, std::string_view text);
// A decimal number; 6 when not readable.
void set_peak_decay_text(const SettingsStore& store, std::string_view text);
// Whole seconds (an optional "+" and digits, at most 4294967295); 60 and 900 when not readable.
void set_leq_short_text(const SettingsStore& store, std::string_view text);
void set_leq_long_text(const SettingsStore& store, std::string_view text);
// "Flat", "Live PA"; "Off" and any other label select no target.
void set_target_label(const SettingsStore& store, std::string_view label);
// Numbers from controls, clamped: temperature −30…50 °C, humidity 0…100 %, offset −200…200 dB,
// bass 0…20 dB, latency above 0 ms. A NaN changes nothing, except the offset and latency, which
// take 0.
void set_temperature(const SettingsStore& store, double celsius);
void set_humidity(const SettingsStore& store, double percent);
void set_spl_offset(const SettingsStore& store, double db);
void set_bass(const SettingsStore& store, double db);
void set_latency(const SettingsStore& store, double ms);
// Calibration against a 94 dB calibrator: the offset becomes 94 minus the microphone level of
// the newest meter frame. Nothing without a meter frame.
void calibrate_spl_offset(const EngineLink& link);

// Sends SetDelay with the value clamped to 0…500 ms (NaN gives 0). Touches no store.
void set_delay_value(double ms);

namespace detail {
// Empties the process's queue slot and clears `link_connected`, so that each test starts as a
// fresh process would. Never called by the program.
void reset_process_link_for_tests();
}  // namespace detail

}  // namespace kv::ui::link
