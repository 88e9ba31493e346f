#pragma once
// The ALSA host: the hardware PCMs of every card (raw id "hw:CARD=<id>,DEV=<n>", from the control
// interface) and the PCMs that the ALSA configuration declares with a hint description, as
// `aplay -L` lists them, without ALSA's own rate-converter, surround and passthrough templates,
// without `null` (it records silence), and only in the directions in which they open with at
// least one channel (`oss` without /dev/dsp, a plugin whose server is not running, do not).
// The default device of a direction is the PCM "default" when it is listed.
//
// Ranges come from the PCM's hardware parameters: one per accepted format and channel count (up
// to 32) over the rate range the two allow; a format outside the twelve is an Other range under
// ALSA's name for it. Reading them opens the PCM without blocking, so a busy device fails with
// ALSA's text instead of waiting.
//
// A stream runs its own I/O thread with periods of about 10 ms; its callbacks run there. i24
// data travels in ALSA's S24_LE (24 bits in the low three bytes of 32). Thread rules: those of
// audio/layer.hpp.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "audio/layer.hpp"
#include "util/result.hpp"

namespace kv::audio::alsa {

// `sound_server`: a sound server answers, and the plugin PCMs that lead back to it (`default`,
// `pulse`, `pipewire`) are left out: they are its devices again, with a made-up 32 channels.
Result<std::unique_ptr<Host>> open_host(bool sound_server = false);

// True for the PCM names ALSA ships as templates to build other PCMs from (rate converters,
// surround and up/down mixers, digital passthrough, the plug converter), which no listing shows;
// also the JACK bridge, whose probe connects to (or starts) a JACK server, and hangs for good in
// libjack's shared lock once a process died holding it.
bool is_template(std::string_view pcm_name);

// From now on ALSA's own error lines (the library's and its plugins', which it would print on
// standard error) go to the log at debug level, target Karvelt::audio::alsa. open_host does it
// first; repeating it does nothing. The handler is the process's: set before any PCM is opened.
void route_errors_to_log();

// The frames a stream's timeline lost in an xrun: it stopped at `stopped` and runs again from
// `resumed` (one clock), at `rate`; `unread` frames a capture held unread when it stopped, which
// the restart drops. The capture delivers as many frames of silence in their place, and the
// playback skips as many of the generator's, so that what comes after keeps its place in time
// against the other stream and the internal reference. At most a minute's; none when the times
// are out of order.
std::uint64_t xrun_lost_frames(std::chrono::nanoseconds stopped, std::chrono::nanoseconds resumed,
                               unsigned rate, std::uint64_t unread);

// The generator frames a playback skips when it restarts after an xrun: frame `due_then` was
// due to play at `stopped`, the next frame written plays at `plays` (one clock), and `taken`
// frames have been taken from the generator, some perhaps for a write that met the xrun and
// was never played: those count as skipped. None when the generator is ahead already.
std::uint64_t xrun_playback_skip(std::chrono::nanoseconds stopped, std::uint64_t due_then,
                                 std::chrono::nanoseconds plays, unsigned rate,
                                 std::uint64_t taken);

// The stream error kind of a negative errno a PCM call returned.
StreamErrorKind classify(int negative_errno);

}  // namespace kv::audio::alsa
