/*
 * Runs one PulseAudio stream on a connection of its own, turning the server's write and read
 * requests into calls of the owner's data callback. build_stream checks the configuration, works
 * out frame and chunk sizes and connects the stream corked; play() then uncorks it. From there
 * libpulse drives the work on the connection's loop thread, where requests are cut into chunks and
 * errors pass through one reporting function. The caller's thread and the loop's thread share the
 * stream's flags under the connection's lock. Teardown silences the callbacks first, then ends the
 * stream, then the connection.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "audio/hosts/pulse/detail/connection.hpp"
#include "audio/hosts/pulse/detail/stream.hpp"
#include "audio/hosts/pulse/pulse.hpp"
#include "audio/priority.hpp"

namespace kv::audio::pulse::detail {

namespace {

// Bounds connect() and the uncork in play(), each with a deadline of its own.
constexpr auto kServerWait = std::chrono::seconds(5);
// Closing waits at most this long for the server to confirm the disconnect, then releases the
// stream anyway.
constexpr auto kCloseWait = std::chrono::seconds(2);

// Buffers sized for a measurement, not for low latency: the delay is measured and removed, and
// a busy machine may leave the stream's thread unscheduled for tens of milliseconds, which a
// 40 ms target did not survive. The server's default (about 2 s) would put an internal
// reference's delay past what the delay finder searches.
constexpr std::uint32_t kPlaybackTargetMs = 150;
constexpr std::uint32_t kPlaybackRequestMs = 20;
constexpr std::uint32_t kRecordFragmentMs = 40;

// Empty for a format without a counterpart; build_stream refuses those first, because connect()
// dereferences the result unchecked. I24 is 24 bits held in a 32-bit word, not packed three-byte
// samples.
std::optional<pa_sample_format_t> pulse_format(SampleFormat f) {
    switch (f) {
        case SampleFormat::F32:
            return PA_SAMPLE_FLOAT32LE;
        case SampleFormat::I32:
            return PA_SAMPLE_S32LE;
        case SampleFormat::I24:
            return PA_SAMPLE_S24_32LE;
        case SampleFormat::I16:
            return PA_SAMPLE_S16LE;
        case SampleFormat::U8:
            return PA_SAMPLE_U8;
        default:
            return std::nullopt;
    }
}

// libpulse and the connection hold a raw `this`, so the object must stay at one address from
// connect() until close() has finished; build_stream keeps it behind a unique_ptr. It must not be
// destroyed from one of its own callbacks, since close() stops the thread they run on.
class PulseStream final : public Stream {
  public:
    PulseStream(Direction direction, std::size_t sample_bytes, std::size_t frame_bytes,
                std::size_t max_chunk_bytes, InputData input, OutputData output,
                ErrorCallback error)
        : direction_(direction),
          sample_bytes_(sample_bytes),
          frame_bytes_(frame_bytes),
          max_chunk_bytes_(max_chunk_bytes),
          input_(std::move(input)),
          output_(std::move(output)),
          error_(std::move(error)) {}

    ~PulseStream() override { close(); }

    // Returns once the server has accepted or refused the stream. An early return may leave a
    // connection or a half-made stream behind; the destructor cleans up either.
    Result<Unit> connect(const std::string& device, const StreamConfig& config,
                         const pa_channel_map& device_map) {
        // One deadline covers both waits: if reaching the server takes 3 s, the stream has 2 s
        // left to become ready.
        const auto deadline = std::chrono::steady_clock::now() + kServerWait;
        auto opened = Connection::open("Karvelt", deadline);
        if (!opened) return Err(std::move(opened.error()));
        conn_ = std::move(*opened);
        Connection::Lock lock(*conn_);
        // A lost connection can also fail the stream; both paths end in report(), which passes on
        // just the first fatal error.
        conn_->on_lost([this] {
            report(StreamErrorKind::HostNotAvailable,
                   "sound server connection lost: " + conn_->error_text());
        });

        spec_.format = *pulse_format(config.format);
        spec_.rate = config.rate;
        spec_.channels = static_cast<std::uint8_t>(config.channels);
        pa_channel_map map;
        // With equal counts the device's own map keeps each channel at its position. Otherwise a
        // default map is built, extended with auxiliary channels where no standard layout has that
        // many.
        if (device_map.channels == config.channels) {
            map = device_map;
        } else {
            pa_channel_map_init_extend(&map, config.channels, PA_CHANNEL_MAP_DEFAULT);
        }
        stream_ = pa_stream_new(
            conn_->context(), direction_ == Direction::Output ? "Karvelt output" : "Karvelt input",
            &spec_, &map);
        if (!stream_) return Err(conn_->error_text());
        pa_stream_set_state_callback(stream_, &PulseStream::state_changed, this);
        pa_stream_set_moved_callback(stream_, &PulseStream::moved, this);

        // Whole frames for a duration: at 48000 Hz stereo f32 (8 bytes a frame) 150 ms is 7200
        // frames or 57600 bytes, and 20 ms is 7680 bytes.
        const auto bytes_for = [&](std::uint32_t ms) {
            return static_cast<std::uint32_t>(pa_usec_to_bytes(ms * PA_USEC_PER_MSEC, &spec_));
        };
        pa_buffer_attr attr;
        // All ones leaves a field to the server's default; each direction then overrides just the
        // fields that matter to it.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        // Never follow another device: the device leaving fails the stream instead.
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
        int rc = 0;
        if (direction_ == Direction::Output) {
            attr.tlength = bytes_for(kPlaybackTargetMs);
            attr.minreq = bytes_for(kPlaybackRequestMs);
            // No prebuffering: after an underflow the server plays on at once and drops what
            // arrives for the time already passed, so the stream keeps the generator's sample
            // clock; with prebuffering it would wait and play everything later by the gap.
            attr.prebuf = 0;
            pa_stream_set_write_callback(stream_, &PulseStream::writable, this);
            pa_stream_set_underflow_callback(stream_, &PulseStream::underflow, this);
            // Full volume, whatever the server remembers for streams of this name: the
            // generator sets the level.
            pa_cvolume volume;
            pa_cvolume_set(&volume, spec_.channels, PA_VOLUME_NORM);
            rc =
                pa_stream_connect_playback(stream_, device.c_str(), &attr, flags, &volume, nullptr);
        } else {
            attr.fragsize = bytes_for(kRecordFragmentMs);
            // Filled before the read callback is installed, so a hole in the very first data
            // already finds its silence and the audio path never allocates it.
            zeros_.assign(max_chunk_bytes_, spec_.format == PA_SAMPLE_U8 ? 0x80 : 0);
            pa_stream_set_read_callback(stream_, &PulseStream::readable, this);
            pa_stream_set_overflow_callback(stream_, &PulseStream::overflow, this);
            rc = pa_stream_connect_record(stream_, device.c_str(), &attr, flags);
        }
        if (rc < 0) return Err(conn_->error_text());
        // state_changed() signals on every transition. A failed or terminated stream ends the wait
        // too, so a refusal returns at once instead of using up the deadline.
        const bool settled = conn_->wait(
            [&] {
                const auto s = pa_stream_get_state(stream_);
                return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
            },
            deadline);
        if (!settled) return Err(error_text(PA_ERR_TIMEOUT));
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) return Err(conn_->error_text());
        // From here a failure goes to the error callback; before this it is connect()'s return
        // value.
        connected_ = true;
        return Unit{};
    }

    // Needs a stream that connect() made ready, which build_stream guarantees for every stream it
    // hands out.
    Status<> play() override {
        Connection::Lock lock(*conn_);
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) return Err(conn_->error_text());
        // Set before the uncork, so that the first request afterwards is filled by the output
        // callback and not with silence.
        started_ = true;
        struct Done {
            Connection* conn;
            bool* done;
        } d{conn_.get(), nullptr};
        const bool ok = conn_->run(
            [&](bool* done) {
                d.done = done;
                return pa_stream_cork(
                    stream_, 0,
                    [](pa_stream*, int success, void* data) {
                        auto* x = static_cast<Done*>(data);
                        // A refused uncork leaves the flag unset but still signals, so the waiting
                        // thread wakes in both cases.
                        if (success) *x->done = true;
                        x->conn->signal();
                    },
                    &d);
            },
            std::chrono::steady_clock::now() + kServerWait);
        if (!ok) return Err(conn_->error_text());
        return Unit{};
    }

  private:
    // Once, on the loop's thread: the thread that feeds the server goes ahead of other work.
    void prioritise() {
        if (prioritised_) return;
        // Marked before the attempt and the outcome ignored: a refusal is not retried with each
        // block, and the stream carries on at normal priority.
        prioritised_ = true;
        raise_thread_priority(ThreadUrgency::Stream);
    }

    // `size` bytes of silence to the input callback, in blocks of at most the longest chunk.
    void deliver_silence(std::size_t size) {
        if (callback_failed_) return;
        // A trailing part of a frame is dropped to keep channels aligned. With 8-byte frames and
        // 38400-byte chunks, a hole of 100000 bytes becomes blocks of 38400, 38400 and 23200
        // bytes. No block outgrows `zeros_`, which is one chunk long.
        std::size_t whole = size - size % frame_bytes_;
        while (whole > 0) {
            const std::size_t chunk = std::min(whole, max_chunk_bytes_);
            try {
                input_(zeros_.data(), chunk / sample_bytes_);
            } catch (...) {
                // Exceptions stop here because they must not unwind through libpulse's C frames.
                // The input callback is not called again for this stream.
                callback_failed_ = true;
                return;
            }
            whole -= chunk;
        }
    }

    // Only u8 has its zero away from the zero byte.
    void silence(void* data, std::size_t size) const {
        std::memset(data, spec_.format == PA_SAMPLE_U8 ? 0x80 : 0, size);
    }

    // Does nothing when connect() never got a connection or when already closed. The lock is
    // released before the connection goes, since the lock refers to it.
    void close() {
        if (!conn_) return;
        {
            Connection::Lock lock(*conn_);
            // Mutes report() for whatever the disconnect below still sets off.
            closing_ = true;
            conn_->on_lost(nullptr);
            if (stream_) {
                pa_stream_set_write_callback(stream_, nullptr, nullptr);
                pa_stream_set_read_callback(stream_, nullptr, nullptr);
                pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
                pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
                pa_stream_set_moved_callback(stream_, nullptr, nullptr);
                // Only a stream that is still being created or ready can be disconnected; a failed
                // one goes straight to release.
                if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) &&
                    pa_stream_disconnect(stream_) == 0) {
                    conn_->wait(
                        [&] {
                            const auto s = pa_stream_get_state(stream_);
                            return s == PA_STREAM_TERMINATED || s == PA_STREAM_FAILED;
                        },
                        std::chrono::steady_clock::now() + kCloseWait);
                }
                // Cleared last, because state_changed() is what wakes the wait above.
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
            }
        }
        pa_stream* stream = stream_;
        stream_ = nullptr;
        if (stream) {
            // Dropping the reference touches libpulse objects the loop's thread also uses, so it
            // needs the lock and must come before the connection is destroyed.
            Connection::Lock lock(*conn_);
            pa_stream_unref(stream);
        }
        // Stops the loop's thread: no callback runs after this.
        conn_.reset();
    }

    // On the loop's thread: one report per stream for the errors that end it.
    void report(StreamErrorKind kind, std::string text) {
        if (closing_) return;
        // Xruns and reroutes pass every time, as the stream lives on; of the fatal kinds only the
        // first gets through.
        if (marks_lost(kind)) {
            if (failed_) return;
            failed_ = true;
        }
        if (error_) error_(StreamError{kind, std::move(text)});
    }

    static void state_changed(pa_stream* s, void* self) {
        auto* me = static_cast<PulseStream*>(self);
        if (pa_stream_get_state(s) == PA_STREAM_FAILED && me->connected_) {
            const int code = pa_context_errno(me->conn_->context());
            me->report(classify(code), error_text(code));
        }
        // Signalled whatever the new state is: connect() and close() wait on this and check the
        // state themselves.
        me->conn_->signal();
    }

    static void moved(pa_stream*, void* self) {
        static_cast<PulseStream*>(self)->report(StreamErrorKind::Rerouted,
                                                "stream moved to another device");
    }
    static void underflow(pa_stream*, void* self) {
        static_cast<PulseStream*>(self)->report(StreamErrorKind::Xrun, "underflow");
    }
    static void overflow(pa_stream*, void* self) {
        static_cast<PulseStream*>(self)->report(StreamErrorKind::Xrun, "overflow");
    }

    static void writable(pa_stream* s, std::size_t nbytes, void* self) {
        auto* me = static_cast<PulseStream*>(self);
        me->prioritise();
        // Splits a request by the chunk limit: 57600 bytes with a limit of 38400 become 38400 and
        // then 19200. Less than one frame is left for a later request.
        while (nbytes >= me->frame_bytes_) {
            std::size_t size = std::min(nbytes, me->max_chunk_bytes_);
            void* data = nullptr;
            // `size` goes in as the wish and comes back as what the buffer really holds, which can
            // be less; the loop then asks again for the rest.
            if (pa_stream_begin_write(s, &data, &size) < 0 || !data) return;
            size -= size % me->frame_bytes_;
            if (size == 0) {
                // A begun write must be either written or cancelled.
                pa_stream_cancel_write(s);
                return;
            }
            if (me->started_ && !me->callback_failed_) {
                try {
                    me->output_(data, size / me->sample_bytes_);
                } catch (...) {
                    // The callback may have filled part of the block before it threw, so the whole
                    // block is overwritten. Later blocks stay silent and the stream keeps running.
                    me->callback_failed_ = true;
                    me->silence(data, size);
                }
            } else {
                // Requests before play() (the stream connects corked) get silence.
                me->silence(data, size);
            }
            if (pa_stream_write(s, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            nbytes -= size;
        }
    }

    static void readable(pa_stream* s, std::size_t, void* self) {
        auto* me = static_cast<PulseStream*>(self);
        // Takes one fragment per pass until the buffer is empty, because several may be waiting
        // behind a single notification.
        while (true) {
            const void* data = nullptr;
            std::size_t size = 0;
            // Size zero means nothing is buffered, and then there is nothing to drop. A null
            // pointer with a size is a hole, handled below.
            if (pa_stream_peek(s, &data, &size) < 0 || size == 0) return;
            me->prioritise();
            if (!data) {
                // A hole: the server lost this span. It is delivered as silence so that what
                // follows keeps its place in time, and reported as a gap.
                me->report(StreamErrorKind::Xrun, "input gap");
                me->deliver_silence(size);
            } else if (!me->callback_failed_) {
                const auto* bytes = static_cast<const std::uint8_t*>(data);
                std::size_t whole = size - size % me->frame_bytes_;
                while (whole > 0) {
                    const std::size_t chunk = std::min(whole, me->max_chunk_bytes_);
                    try {
                        me->input_(bytes, chunk / me->sample_bytes_);
                    } catch (...) {
                        me->callback_failed_ = true;
                        // Leaves only the inner loop, so the fragment is still dropped.
                        break;
                    }
                    bytes += chunk;
                    whole -= chunk;
                }
            }
            // Needed for holes and after a failed callback as well; without it the next peek would
            // return the same fragment again.
            pa_stream_drop(s);
        }
    }

    Direction direction_;
    std::size_t sample_bytes_;
    std::size_t frame_bytes_;
    // A whole multiple of `frame_bytes_`, so cutting at it never splits a frame.
    std::size_t max_chunk_bytes_;
    InputData input_;
    OutputData output_;
    ErrorCallback error_;
    std::unique_ptr<Connection> conn_;
    pa_stream* stream_ = nullptr;
    pa_sample_spec spec_{};
    // Touched on the loop's thread or under its lock only.
    bool connected_ = false;
    bool started_ = false;
    bool closing_ = false;
    bool failed_ = false;
    bool callback_failed_ = false;
    bool prioritised_ = false;
    std::vector<std::uint8_t> zeros_;  // input only: one chunk of silence, for holes
};

}  // namespace

Result<std::unique_ptr<Stream>> build_stream(const std::string& device, Direction direction,
                                             const StreamConfig& config,
                                             const pa_channel_map& device_map, InputData input,
                                             OutputData output, ErrorCallback error) {
    // Both checks come before connect(), which relies on them: the channel count is narrowed to
    // eight bits there, where 300 would turn into 44.
    if (!pulse_format(config.format)) {
        return Err("sample format " + config_format_name(config) + " not supported by PulseAudio");
    }
    if (config.channels == 0 || config.channels > PA_CHANNELS_MAX) {
        return Err("channel count " + std::to_string(config.channels) +
                   " not supported by PulseAudio");
    }
    const std::size_t bytes = sample_bytes(config.format);
    const std::size_t frame = bytes * config.channels;
    // A tenth of a second: at 48000 Hz stereo f32 that is 4800 frames of 8 bytes, or 38400 bytes.
    const std::size_t max_chunk = frame * max_block_frames(config.rate);
    auto stream = std::make_unique<PulseStream>(
        direction, bytes, frame, max_chunk, std::move(input), std::move(output), std::move(error));
    auto connected = stream->connect(device, config, device_map);
    // Returning destroys the stream, which closes whatever part of it was set up.
    if (!connected) return Err(std::move(connected.error()));
    return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace kv::audio::pulse::detail
