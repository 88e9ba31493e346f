#include "audio/hosts/alsa/alsa.hpp"

#include <alsa/asoundlib.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/priority.hpp"
#include "log/log.hpp"

namespace kv::audio::alsa {

namespace {

constexpr std::string_view kTarget = "Karvelt::audio::alsa";
constexpr unsigned kMaxChannels = 32;
constexpr int kWaitMs = 100;  // how often the I/O thread looks at its stop flag

std::string alsa_text(int negative_errno) {
    return snd_strerror(negative_errno);
}

// ALSA's library and its plugins report what they meet (a missing /dev/dsp, an unknown PCM, a
// sound server that does not answer) through this, on whichever thread called them; the same
// failures come back to us as error codes, so the lines are only worth a debug event.
void log_alsa_error(const char* file, int line, const char* function, int err, const char* format,
                    ...) {
    spdlog::logger& log = log::log_target(kTarget);
    if (!log.should_log(spdlog::level::debug)) return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string message = text;
    if (err != 0) message += ": " + alsa_text(err < 0 ? err : -err);
    log.debug(log::with_fields(
        log::escape_control(message),
        {{"at", fmt::format("{}:{}:{}", file ? file : "?", line, function ? function : "?")}}));
}

snd_pcm_stream_t pcm_stream(Direction d) {
    return d == Direction::Input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
}

SampleFormat sample_format(snd_pcm_format_t f) {
    switch (f) {
        case SND_PCM_FORMAT_S8:
            return SampleFormat::I8;
        case SND_PCM_FORMAT_S16_LE:
            return SampleFormat::I16;
        case SND_PCM_FORMAT_S24_LE:
            return SampleFormat::I24;
        case SND_PCM_FORMAT_S32_LE:
            return SampleFormat::I32;
        case SND_PCM_FORMAT_U8:
            return SampleFormat::U8;
        case SND_PCM_FORMAT_U16_LE:
            return SampleFormat::U16;
        case SND_PCM_FORMAT_U24_LE:
            return SampleFormat::U24;
        case SND_PCM_FORMAT_U32_LE:
            return SampleFormat::U32;
        case SND_PCM_FORMAT_FLOAT_LE:
            return SampleFormat::F32;
        case SND_PCM_FORMAT_FLOAT64_LE:
            return SampleFormat::F64;
        default:
            return SampleFormat::Other;
    }
}

std::optional<snd_pcm_format_t> alsa_format(const StreamConfig& c) {
    for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f) {
        const auto format = static_cast<snd_pcm_format_t>(f);
        const SampleFormat ours = sample_format(format);
        if (ours == SampleFormat::Other) {
            const char* name = snd_pcm_format_name(format);
            if (c.format == SampleFormat::Other && name && c.format_name == name) return format;
        } else if (ours == c.format) {
            return format;
        }
    }
    return std::nullopt;
}

// Hardware parameters on the heap, freed with the holder.
struct HwParams {
    snd_pcm_hw_params_t* p = nullptr;
    HwParams() { snd_pcm_hw_params_malloc(&p); }
    ~HwParams() { snd_pcm_hw_params_free(p); }
    HwParams(const HwParams&) = delete;
    HwParams& operator=(const HwParams&) = delete;
};

struct Pcm {
    snd_pcm_t* pcm = nullptr;
    ~Pcm() {
        if (pcm) snd_pcm_close(pcm);
    }
};

// Opens without waiting for a busy device; the error is ALSA's text.
Result<Unit> open_pcm(Pcm& pcm, const std::string& name, Direction d) {
    const int e = snd_pcm_open(&pcm.pcm, name.c_str(), pcm_stream(d), SND_PCM_NONBLOCK);
    if (e < 0) {
        pcm.pcm = nullptr;
        return Err(name + ": " + alsa_text(e));
    }
    return Unit{};
}

class AlsaStream final : public Stream {
    // When a generator frame plays, or is due to.
    struct Due {
        std::chrono::nanoseconds at{};
        std::uint64_t frame = 0;
    };

  public:
    AlsaStream(Direction direction, InputData input, OutputData output, ErrorCallback error)
        : direction_(direction),
          input_(std::move(input)),
          output_(std::move(output)),
          error_(std::move(error)) {}

    ~AlsaStream() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (pcm_.pcm) snd_pcm_drop(pcm_.pcm);
    }

    Result<Unit> open(const std::string& name, const StreamConfig& config) {
        const auto format = alsa_format(config);
        if (!format) return Err("sample format " + config_format_name(config) + " unknown to ALSA");
        if (auto opened = open_pcm(pcm_, name, direction_); !opened) return opened;
        HwParams hw;
        snd_pcm_t* p = pcm_.pcm;
        int e = snd_pcm_hw_params_any(p, hw.p);
        const auto step = [&](int rc, const char* what) {
            if (rc < 0 && e >= 0) {
                e = rc;
                failed_step_ = what;
            }
        };
        step(e, "hardware parameters");
        step(snd_pcm_hw_params_set_access(p, hw.p, SND_PCM_ACCESS_RW_INTERLEAVED), "access");
        step(snd_pcm_hw_params_set_format(p, hw.p, *format), "format");
        step(snd_pcm_hw_params_set_channels(p, hw.p, config.channels), "channels");
        step(snd_pcm_hw_params_set_rate(p, hw.p, config.rate, 0), "rate");
        // 20 ms periods in a 160 ms buffer: sized for a measurement, whose delay is measured and
        // removed, so that a busy machine does not run the stream dry.
        snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(config.rate / 50, 16);
        int dir = 0;
        step(snd_pcm_hw_params_set_period_size_near(p, hw.p, &period, &dir), "period size");
        snd_pcm_uframes_t buffer = period * 8;
        step(snd_pcm_hw_params_set_buffer_size_near(p, hw.p, &buffer), "buffer size");
        step(snd_pcm_hw_params(p, hw.p), "hardware parameters");
        if (e < 0) return Err(name + ": cannot set " + failed_step_ + ": " + alsa_text(e));
        snd_pcm_hw_params_get_period_size(hw.p, &period, &dir);
        snd_pcm_hw_params_get_buffer_size(hw.p, &buffer);

        snd_pcm_sw_params_t* sw = nullptr;
        snd_pcm_sw_params_alloca(&sw);
        snd_pcm_sw_params_current(p, sw);
        // Playback starts by itself once the buffer is full; capture is started by play().
        snd_pcm_sw_params_set_start_threshold(
            p, sw, direction_ == Direction::Output ? buffer : static_cast<snd_pcm_uframes_t>(-1));
        snd_pcm_sw_params_set_avail_min(p, sw, period);
        // The xrun's and the restart's trigger times on the monotonic clock: what an xrun lost.
        snd_pcm_sw_params_set_tstamp_mode(p, sw, SND_PCM_TSTAMP_ENABLE);
        snd_pcm_sw_params_set_tstamp_type(p, sw, SND_PCM_TSTAMP_TYPE_MONOTONIC);
        if ((e = snd_pcm_sw_params(p, sw)) < 0) {
            return Err(name + ": cannot set software parameters: " + alsa_text(e));
        }
        if ((e = snd_pcm_prepare(p)) < 0) return Err(name + ": " + alsa_text(e));

        format_ = *format;
        channels_ = config.channels;
        rate_ = config.rate;
        buffer_frames_ = buffer;
        chunk_frames_ = std::min<std::size_t>(period, max_block_frames(config.rate));
        frame_bytes_ =
            static_cast<std::size_t>(snd_pcm_format_physical_width(*format) / 8) * config.channels;
        samples_per_frame_ = config.channels;
        buffer_.assign(chunk_frames_ * frame_bytes_, 0);
        return Unit{};
    }

    Status<> play() override {
        if (thread_.joinable()) return Unit{};
        if (direction_ == Direction::Input) {
            if (const int e = snd_pcm_start(pcm_.pcm); e < 0) return Err(alsa_text(e));
        }
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            return Err(std::string("cannot start the ALSA stream thread: ") + e.what());
        }
        return Unit{};
    }

  private:
    void report(StreamErrorKind kind, std::string text) {
        if (error_) error_(StreamError{kind, std::move(text)});
    }

    // Handles a negative result of a PCM call; false when the stream cannot go on.
    bool recover(int e) {
        snd_pcm_t* p = pcm_.pcm;
        if (e == -EAGAIN) return true;
        if (e == -EPIPE) {
            report(StreamErrorKind::Xrun, alsa_text(e));
            if (direction_ == Direction::Input) {
                const auto stopped = capture_stop_time();
                if (const int r = snd_pcm_prepare(p); r < 0) return fail(r);
                if (const int r = snd_pcm_start(p); r < 0) return fail(r);
                auto resumed = monotonic_now();
                if (const auto t = trigger_time(); t && *t >= stopped && *t <= resumed)
                    resumed = *t;
                deliver_silence(xrun_lost_frames(stopped, resumed, rate_, buffer_frames_));
            } else {
                const Due stopped = playback_stop();
                run_outs_ = 0;  // the restarted stream's queue is a new one
                if (const int r = snd_pcm_prepare(p); r < 0) return fail(r);
                // What follows plays from now, after the server's own latency as the stream
                // last reported it: one chunk is written and the stream started at once.
                // Waiting for the whole buffer to refill started it later than reckoned, by as
                // long as a busy machine kept the thread from writing it.
                const auto now = monotonic_now();
                skip_output(xrun_playback_skip(stopped.at, stopped.frame,
                                               now + frames_time(static_cast<double>(beyond_)),
                                               rate_, taken_));
                last_stop_ = stopped;
                restarted_at_ = now;
                const snd_pcm_sframes_t done = write_chunk();
                if (done < 0) return fail(static_cast<int>(done));
                last_io_ = monotonic_now();
                note_queued();
                if (snd_pcm_state(p) == SND_PCM_STATE_PREPARED) {
                    if (const int r = snd_pcm_start(p); r < 0) return fail(r);
                }
            }
            return true;
        }
        if (e == -ESTRPIPE) {
            int r = -EAGAIN;
            for (int i = 0; i < 100 && r == -EAGAIN && !stop_; ++i) {
                r = snd_pcm_resume(p);
                if (r == -EAGAIN) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (r < 0) {
                report(StreamErrorKind::ConfigInvalidated,
                       "stream suspended and not resumed: " + alsa_text(r));
                return false;
            }
            return true;
        }
        return fail(e);
    }

    static std::chrono::nanoseconds monotonic_now() {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }

    // When the stream last started or stopped, as ALSA stamped it; nothing when it did not.
    std::optional<std::chrono::nanoseconds> trigger_time() {
        snd_pcm_status_t* status = nullptr;
        snd_pcm_status_alloca(&status);
        if (snd_pcm_status(pcm_.pcm, status) < 0) return std::nullopt;
        snd_htimestamp_t ts{};
        snd_pcm_status_get_trigger_htstamp(status, &ts);
        if (ts.tv_sec == 0 && ts.tv_nsec == 0) return std::nullopt;
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }

    std::chrono::nanoseconds frames_time(double frames) const {
        return std::chrono::nanoseconds(std::llround(frames * 1e9 / rate_));
    }

    // When a capture stopped: ALSA's stamp of the xrun where it set one after the last
    // transfer (a plugin may stamp only starts), else when its buffer filled after it.
    std::chrono::nanoseconds capture_stop_time() {
        const auto now = monotonic_now();
        if (const auto t = trigger_time(); t && *t >= last_io_ && *t <= now) return *t;
        return std::min(last_io_ + frames_time(static_cast<double>(buffer_frames_)), now);
    }

    // When a playback stopped, with the generator's first frame not written by then: ALSA's
    // stamp of the xrun where it set one after the last write, else when the queue ran out as
    // the delays reported after the latest writes reckon it (their median: a sound server's
    // reading strays by 5 ms now and then), else the buffer after the last write.
    Due playback_stop() {
        const auto now = monotonic_now();
        if (const auto t = trigger_time(); t && *t >= last_io_ && *t <= now) {
            return {*t, taken_at_io_};
        }
        // Stopped again before the restarted stream reported a delay: the frame due then is
        // due as the last stop reckoned it.
        if (run_outs_ == 0 && last_stop_) return *last_stop_;
        if (run_outs_ == 0) {
            return {std::min(last_io_ + frames_time(static_cast<double>(buffer_frames_)), now),
                    taken_at_io_};
        }
        const std::size_t n = std::min(run_outs_, run_out_.size());
        std::array<std::chrono::nanoseconds, kRunOuts> at{};
        for (std::size_t i = 0; i < n; ++i) {
            const Due& r = run_out_[i];
            at[i] = r.at + frames_time(static_cast<double>(taken_at_io_ - r.frame));
        }
        std::nth_element(at.begin(), at.begin() + n / 2, at.begin() + n);
        return {std::min(at[n / 2], now), taken_at_io_};
    }

    // After a playback's write: when the frames it has queued will have played, and so when
    // the generator's next frame will; and what a delay holds beyond the buffer, the sound
    // server's own latency (16 to 20 ms through the pulse PCMs; a device's delay never exceeds
    // its buffer). A restarted stream's first readings count nothing the server has played
    // yet: they are left out for a period after the restart.
    void note_queued() {
        taken_at_io_ = taken_;
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(pcm_.pcm, &delay) != 0 || delay < 0) return;
        if (last_stop_ &&
            last_io_ - restarted_at_ < frames_time(static_cast<double>(chunk_frames_))) {
            return;
        }
        last_stop_.reset();
        run_out_[run_outs_++ % run_out_.size()] = {
            last_io_ + frames_time(static_cast<double>(delay)), taken_};
        const auto queued = static_cast<std::uint64_t>(delay);
        if (queued > buffer_frames_) beyond_ = queued - buffer_frames_;
    }

    // A capture's lost frames reach the callback as silence, a chunk at a time.
    void deliver_silence(std::uint64_t frames) {
        if (callback_failed_) return;
        snd_pcm_format_set_silence(format_, buffer_.data(),
                                   static_cast<unsigned>(chunk_frames_ * samples_per_frame_));
        while (frames > 0 && !stop_) {
            const std::size_t n = std::min<std::uint64_t>(frames, chunk_frames_);
            try {
                input_(buffer_.data(), n * samples_per_frame_);
            } catch (...) {
                callback_failed_ = true;
                return;
            }
            frames -= n;
        }
    }

    // A playback's lost frames are taken from the callback and never played.
    void skip_output(std::uint64_t frames) {
        while (frames > 0 && !stop_ && !callback_failed_) {
            const std::size_t n = std::min<std::uint64_t>(frames, chunk_frames_);
            try {
                output_(buffer_.data(), n * samples_per_frame_);
            } catch (...) {
                callback_failed_ = true;
                return;
            }
            taken_ += n;
            frames -= n;
        }
    }

    bool fail(int e) {
        const StreamErrorKind kind = classify(e);
        report(kind, alsa_text(e));
        return !marks_lost(kind);
    }

    void run() {
        pthread_setname_np(pthread_self(), direction_ == Direction::Input ? "alsa-in" : "alsa-out");
        raise_thread_priority(ThreadUrgency::Stream);
        last_io_ = monotonic_now();
        snd_pcm_t* p = pcm_.pcm;
        while (!stop_) {
            const int w = snd_pcm_wait(p, kWaitMs);
            if (w < 0 && !recover(w)) return;
            if (w <= 0) continue;
            snd_pcm_sframes_t avail = snd_pcm_avail_update(p);
            if (avail < 0) {
                if (!recover(static_cast<int>(avail))) return;
                continue;
            }
            while (!stop_ && static_cast<std::size_t>(avail) >= chunk_frames_) {
                const snd_pcm_sframes_t done =
                    direction_ == Direction::Output ? write_chunk() : read_chunk();
                if (done < 0) {
                    if (!recover(static_cast<int>(done))) return;
                    break;
                }
                avail -= done;
                if (done == 0) break;
                last_io_ = monotonic_now();
                if (direction_ == Direction::Output) note_queued();
            }
        }
    }

    snd_pcm_sframes_t write_chunk() {
        const std::size_t samples = chunk_frames_ * samples_per_frame_;
        bool filled = false;
        if (!callback_failed_) {
            try {
                output_(buffer_.data(), samples);
                taken_ += chunk_frames_;
                filled = true;
            } catch (...) {
                callback_failed_ = true;
            }
        }
        if (!filled) snd_pcm_format_set_silence(format_, buffer_.data(), samples);
        return snd_pcm_writei(pcm_.pcm, buffer_.data(), chunk_frames_);
    }

    snd_pcm_sframes_t read_chunk() {
        const snd_pcm_sframes_t got = snd_pcm_readi(pcm_.pcm, buffer_.data(), chunk_frames_);
        if (got > 0 && !callback_failed_) {
            try {
                input_(buffer_.data(), static_cast<std::size_t>(got) * samples_per_frame_);
            } catch (...) {
                callback_failed_ = true;
            }
        }
        return got;
    }

    Direction direction_;
    InputData input_;
    OutputData output_;
    ErrorCallback error_;
    Pcm pcm_;
    snd_pcm_format_t format_ = SND_PCM_FORMAT_UNKNOWN;
    unsigned channels_ = 0;
    std::size_t chunk_frames_ = 0;
    unsigned rate_ = 0;
    std::uint64_t buffer_frames_ = 0;
    std::chrono::nanoseconds last_io_{};  // the last transfer's end, I/O thread only
    // A playback's place in time, I/O thread only: the generator's frames taken (played or
    // skipped) and taken by the last write, when the queue ran out after the latest writes (a
    // ring), the last reported delay beyond the buffer, and the last stop with the restart
    // after it until the restarted stream reports a delay.
    std::uint64_t taken_ = 0;
    std::uint64_t taken_at_io_ = 0;
    static constexpr std::size_t kRunOuts = 5;
    std::array<Due, kRunOuts> run_out_{};
    std::size_t run_outs_ = 0;
    std::uint64_t beyond_ = 0;
    std::optional<Due> last_stop_;
    std::chrono::nanoseconds restarted_at_{};
    std::size_t frame_bytes_ = 0;
    std::size_t samples_per_frame_ = 0;
    std::vector<std::uint8_t> buffer_;  // one chunk, made at build: the I/O loop allocates nothing
    const char* failed_step_ = "";
    std::atomic<bool> stop_{false};
    bool callback_failed_ = false;  // I/O thread only
    std::thread thread_;
};

class AlsaDevice final : public Device {
  public:
    AlsaDevice(std::string pcm, std::string name, std::optional<std::string> driver, bool input,
               bool output)
        : pcm_(std::move(pcm)),
          name_(std::move(name)),
          driver_(std::move(driver)),
          input_(input),
          output_(output) {}

    Result<std::string> raw_id() const override { return pcm_; }

    Result<DeviceDescription> description() const override {
        return DeviceDescription{name_, driver_};
    }

    bool serves(Direction d) const override { return d == Direction::Input ? input_ : output_; }

    std::optional<std::uint16_t> default_channels(Direction d) const override {
        if (!serves(d)) return std::nullopt;
        Pcm pcm;
        if (!open_pcm(pcm, pcm_, d)) return std::nullopt;
        HwParams hw;
        unsigned max = 0;
        if (snd_pcm_hw_params_any(pcm.pcm, hw.p) < 0 ||
            snd_pcm_hw_params_get_channels_max(hw.p, &max) < 0) {
            return std::nullopt;
        }
        return static_cast<std::uint16_t>(std::min(max, kMaxChannels));
    }

    Result<std::vector<ConfigRange>> config_ranges(Direction d) const override {
        std::vector<ConfigRange> ranges;
        if (!serves(d)) return ranges;
        Pcm pcm;
        if (auto opened = open_pcm(pcm, pcm_, d); !opened) return Err(std::move(opened.error()));
        HwParams any;
        if (const int e = snd_pcm_hw_params_any(pcm.pcm, any.p); e < 0) {
            return Err(pcm_ + ": " + alsa_text(e));
        }
        HwParams with_format;
        HwParams with_channels;
        for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f) {
            const auto format = static_cast<snd_pcm_format_t>(f);
            if (snd_pcm_hw_params_test_format(pcm.pcm, any.p, format) < 0) continue;
            snd_pcm_hw_params_copy(with_format.p, any.p);
            if (snd_pcm_hw_params_set_format(pcm.pcm, with_format.p, format) < 0) continue;
            unsigned cmin = 0;
            unsigned cmax = 0;
            snd_pcm_hw_params_get_channels_min(with_format.p, &cmin);
            snd_pcm_hw_params_get_channels_max(with_format.p, &cmax);
            cmax = std::min(cmax, kMaxChannels);
            for (unsigned c = std::max(cmin, 1u); c <= cmax; ++c) {
                snd_pcm_hw_params_copy(with_channels.p, with_format.p);
                if (snd_pcm_hw_params_set_channels(pcm.pcm, with_channels.p, c) < 0) continue;
                unsigned rmin = 0;
                unsigned rmax = 0;
                int dir = 0;
                if (snd_pcm_hw_params_get_rate_min(with_channels.p, &rmin, &dir) < 0 ||
                    snd_pcm_hw_params_get_rate_max(with_channels.p, &rmax, &dir) < 0 ||
                    rmin > rmax) {
                    continue;
                }
                ConfigRange r;
                r.channels = static_cast<std::uint16_t>(c);
                r.min_rate = rmin;
                r.max_rate = rmax;
                snd_pcm_uframes_t bmin = 0;
                snd_pcm_uframes_t bmax = 0;
                if (snd_pcm_hw_params_get_buffer_size_min(with_channels.p, &bmin) == 0 &&
                    snd_pcm_hw_params_get_buffer_size_max(with_channels.p, &bmax) == 0 &&
                    bmin <= bmax) {
                    const auto clip = [](snd_pcm_uframes_t v) {
                        return static_cast<std::uint32_t>(
                            std::min<snd_pcm_uframes_t>(v, UINT32_MAX));
                    };
                    r.buffer_size = BufferSizeRange{clip(bmin), clip(bmax)};
                }
                r.format = sample_format(format);
                if (r.format == SampleFormat::Other) {
                    const char* name = snd_pcm_format_name(format);
                    r.format_name = name ? name : "unknown";
                }
                ranges.push_back(std::move(r));
            }
        }
        return ranges;
    }

    Result<std::unique_ptr<Stream>> build_input(const StreamConfig& config, InputData data,
                                                ErrorCallback error) override {
        if (!input_) return Err("not an input device: " + pcm_);
        auto s = std::make_unique<AlsaStream>(Direction::Input, std::move(data), nullptr,
                                              std::move(error));
        if (auto opened = s->open(pcm_, config); !opened) return Err(std::move(opened.error()));
        return std::unique_ptr<Stream>(std::move(s));
    }

    Result<std::unique_ptr<Stream>> build_output(const StreamConfig& config, OutputData data,
                                                 ErrorCallback error) override {
        if (!output_) return Err("not an output device: " + pcm_);
        auto s = std::make_unique<AlsaStream>(Direction::Output, nullptr, std::move(data),
                                              std::move(error));
        if (auto opened = s->open(pcm_, config); !opened) return Err(std::move(opened.error()));
        return std::unique_ptr<Stream>(std::move(s));
    }

  private:
    std::string pcm_;
    std::string name_;
    std::optional<std::string> driver_;
    bool input_;
    bool output_;
};

class AlsaHost final : public Host {
  public:
    explicit AlsaHost(Result<std::vector<DeviceRef>> devices) : devices_(std::move(devices)) {}

    Result<std::vector<DeviceRef>> devices() override { return devices_; }

    Result<DeviceRef> default_device(Direction d) override {
        if (!devices_) return Err(devices_.error());
        for (const DeviceRef& device : *devices_) {
            if (device->serves(d) && *device->raw_id() == "default") return device;
        }
        return DeviceRef{};
    }

  private:
    Result<std::vector<DeviceRef>> devices_;
};

// The hardware PCMs of every card, through the control interface.
void list_cards(std::vector<DeviceRef>& out) {
    snd_ctl_card_info_t* card_info = nullptr;
    snd_pcm_info_t* pcm_info = nullptr;
    snd_ctl_card_info_alloca(&card_info);
    snd_pcm_info_alloca(&pcm_info);
    int card = -1;
    while (snd_card_next(&card) == 0 && card >= 0) {
        snd_ctl_t* ctl = nullptr;
        const std::string hw = "hw:" + std::to_string(card);
        if (snd_ctl_open(&ctl, hw.c_str(), 0) < 0) continue;
        if (snd_ctl_card_info(ctl, card_info) < 0) {
            snd_ctl_close(ctl);
            continue;
        }
        const std::string card_id = snd_ctl_card_info_get_id(card_info);
        const std::string card_name = snd_ctl_card_info_get_name(card_info);
        int dev = -1;
        while (snd_ctl_pcm_next_device(ctl, &dev) == 0 && dev >= 0) {
            bool serves[2] = {false, false};
            std::string pcm_name;
            for (const Direction d : {Direction::Input, Direction::Output}) {
                snd_pcm_info_set_device(pcm_info, static_cast<unsigned>(dev));
                snd_pcm_info_set_subdevice(pcm_info, 0);
                snd_pcm_info_set_stream(pcm_info, pcm_stream(d));
                if (snd_ctl_pcm_info(ctl, pcm_info) == 0) {
                    serves[d == Direction::Input ? 0 : 1] = true;
                    if (pcm_name.empty()) pcm_name = snd_pcm_info_get_name(pcm_info);
                }
            }
            if (!serves[0] && !serves[1]) continue;
            std::string id = "hw:CARD=" + card_id + ",DEV=" + std::to_string(dev);
            std::string name = card_name + (pcm_name.empty() ? "" : ", " + pcm_name);
            out.push_back(std::make_shared<AlsaDevice>(std::move(id), std::move(name), card_name,
                                                       serves[0], serves[1]));
        }
        snd_ctl_close(ctl);
    }
}

std::string hint(void* h, const char* what) {
    char* v = snd_device_name_get_hint(h, what);
    if (!v) return {};
    std::string s(v);
    std::free(v);
    return s;
}

// Whether the PCM opens in that direction with at least one channel. Opens without waiting, so
// a busy device answers no at once.
bool opens_with_channels(const std::string& name, Direction d) {
    Pcm pcm;
    if (!open_pcm(pcm, name, d)) return false;
    HwParams hw;
    unsigned max = 0;
    return snd_pcm_hw_params_any(pcm.pcm, hw.p) >= 0 &&
           snd_pcm_hw_params_get_channels_max(hw.p, &max) >= 0 && max >= 1;
}

bool routes_to_sound_server(std::string_view name) {
    return name == "default" || name == "pulse" || name == "pipewire";
}

// A description's lines joined: ALSA puts the card and the use on separate lines.
std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

}  // namespace

bool is_template(std::string_view pcm_name) {
    const std::string_view base = pcm_name.substr(0, pcm_name.find(':'));
    static constexpr std::string_view kPrefixes[] = {
        // rate converters (and plug, below, which converts rate and format)
        "lavrate", "samplerate", "speexrate",
        // surround layouts and channel mixers
        "surround", "upmix", "vdownmix",
        // digital passthrough
        "iec958", "spdif", "hdmi", "a52", "dca"};
    for (const std::string_view p : kPrefixes) {
        if (base.starts_with(p)) return true;
    }
    return base == "plug" || base == "plughw" || base == "jack";
}

std::uint64_t xrun_lost_frames(std::chrono::nanoseconds stopped, std::chrono::nanoseconds resumed,
                               unsigned rate, std::uint64_t unread) {
    const std::uint64_t cap = std::uint64_t{60} * rate;
    const double secs = std::chrono::duration<double>(resumed - stopped).count();
    const double missed = secs > 0.0 ? std::round(secs * rate) : 0.0;
    if (!(missed < static_cast<double>(cap))) return cap;
    return std::min(unread + static_cast<std::uint64_t>(missed), cap);
}

std::uint64_t xrun_playback_skip(std::chrono::nanoseconds stopped, std::uint64_t due_then,
                                 std::chrono::nanoseconds plays, unsigned rate,
                                 std::uint64_t taken) {
    const std::uint64_t due = due_then + xrun_lost_frames(stopped, plays, rate, 0);
    return due > taken ? due - taken : 0;
}

StreamErrorKind classify(int negative_errno) {
    switch (-negative_errno) {
        case ENODEV:
        case EBADFD:
        case EIO:
            return StreamErrorKind::DeviceNotAvailable;
        case EBUSY:
            return StreamErrorKind::DeviceBusy;
        case EACCES:
        case EPERM:
            return StreamErrorKind::PermissionDenied;
        case EINVAL:
            return StreamErrorKind::InvalidInput;
        case ENOMEM:
            return StreamErrorKind::ResourceLimit;
        case ENOSYS:
            return StreamErrorKind::UnsupportedOperation;
        case EPIPE:
            return StreamErrorKind::Xrun;
        case ESTRPIPE:
            return StreamErrorKind::ConfigInvalidated;
        default:
            return StreamErrorKind::BackendUnclassified;
    }
}

void route_errors_to_log() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&log_alsa_error); });
}

Result<std::unique_ptr<Host>> open_host(bool sound_server) {
    route_errors_to_log();
    std::vector<DeviceRef> devices;
    list_cards(devices);
    void** hints = nullptr;
    if (const int e = snd_device_name_hint(-1, "pcm", &hints); e < 0) {
        return std::unique_ptr<Host>(
            new AlsaHost(Err(std::string("cannot list ALSA devices: ") + alsa_text(e))));
    }
    for (void** h = hints; *h; ++h) {
        std::string name = hint(*h, "NAME");
        std::string description = hint(*h, "DESC");
        if (name.empty() || description.empty() || is_template(name) || name == "null") continue;
        if (sound_server && routes_to_sound_server(name)) continue;
        const bool listed = std::any_of(devices.begin(), devices.end(),
                                        [&](const DeviceRef& d) { return *d->raw_id() == name; });
        if (listed) continue;
        const std::string ioid = hint(*h, "IOID");
        const bool input = ioid != "Output" && opens_with_channels(name, Direction::Input);
        const bool output = ioid != "Input" && opens_with_channels(name, Direction::Output);
        if (!input && !output) continue;
        devices.push_back(std::make_shared<AlsaDevice>(std::move(name), one_line(description),
                                                       std::nullopt, input, output));
    }
    snd_device_name_free_hint(hints);
    return std::unique_ptr<Host>(new AlsaHost(std::move(devices)));
}

}  // namespace kv::audio::alsa
