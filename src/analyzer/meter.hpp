#pragma once
// The level meter: the thread "meter" turns the microphone of the SPL input into a 240-band
// real-time spectrum with a time weighting and a decaying peak hold, Z-, A- and C-weighted
// levels (1 s), a short and a long LAeq with their maxima, the raw input level and a clipping
// flag. All levels are dB of mean-square power re digital full scale, less the microphone
// calibration: a full-scale sine reads −3.01 dB.
//
// Using it (the engine's owner does this): `start` with the engine settings (their `spl_input`,
// never empty here) gives a MeterHandle; `send` queues commands (taken within about 10 ms);
// `latest` copies the newest meter frame; `stop` (or dropping the handle) stops and joins the
// thread. A meter that ends by itself leaves `running` false with `warning` (and `lost` for a
// lost device) in its frame.
//
// Threads: the handle is the owner thread's; MeterCore belongs to the meter thread. The shared
// record's mutex is held only to copy or swap in values computed outside it. Sleeps and times
// come from the MeterContext.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "analyzer/fast_level.hpp"
#include "analyzer/thread_handle.hpp"
#include "audio/layer.hpp"
#include "proto/records.hpp"
#include "proto/spl_log.hpp"
#include "settings/engine.hpp"
#include "tf/fft.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"

namespace kv::analyzer::capture {
struct CaptureHandle;
}

namespace kv::analyzer::meter {

// The history of the LAeq holds one entry per second of audio, at most this many.
inline constexpr std::size_t kLeqHistory = 3600;

// A-weighting and C-weighting in dB at f (the analytic curves, normalised at 1 kHz).
float a_weight(float f);
float c_weight(float f);

// Seconds of the RTA's time weighting.
float response_secs(settings::Response r);

struct MeterParams {
    std::string host;
    std::string device;
    std::uint64_t mic_channel = 0;
    std::uint32_t sample_rate = 48000;  // wanted
    std::vector<float> calibration;     // dB on the grid, or empty
    std::size_t fft = 8192;             // within 1024 … 65536
    settings::Response response = settings::Response::Fast;
    float peak_decay = 6.0f;  // dB per second, not below 0
    std::uint32_t leq_short_secs = 60;
    std::uint32_t leq_long_secs = 900;

    // The settings' `spl_input` and meter fields, the calibration loaded from the library.
    static MeterParams from(const settings::EngineSettings& s);
};

namespace command {
// Empties the LAeq history and the current second, the peak hold and the five maxima.
struct Reset {};
struct SetResponse {
    settings::Response response = settings::Response::Fast;
};
struct SetLeq {
    std::uint32_t short_secs = 0;
    std::uint32_t long_secs = 0;
};
struct SetPeakDecay {
    float db_per_sec = 0.0f;  // a negative value counts as 0
};
struct Stop {};
}  // namespace command

using MeterCommand = std::variant<command::Reset, command::SetResponse, command::SetLeq,
                                  command::SetPeakDecay, command::Stop>;

// One second of audio as the SPL log keeps it, before it has a wall-clock time. The equivalent
// energies are the means over the second's frames of the band powers' weighted sums, as the
// LAeq's are; the Fast maxima come from the time-domain weightings.
struct SecondLevels {
    std::uint64_t end_sample = 0;  // samples shifted into the analysis since the meter started
    double a_energy = 0.0;
    double c_energy = 0.0;
    double laf_max = 0.0;  // Fast power, calibrated
    double lcf_max = 0.0;
    std::uint8_t marks = 0;  // proto::spl_mark bits: restart, dropout, clipping
};

// The meter's analysis on plain samples.
class MeterCore {
  public:
    MeterCore(const MeterParams& params, float fs);

    void reset();
    void set_response(settings::Response r);
    void set_leq(std::uint32_t short_secs, std::uint32_t long_secs);
    void set_peak_decay(float db_per_sec);

    // Takes the pass's samples; processes every frame that becomes due (the first after N
    // samples, then one every hop). Returns the frames processed.
    std::size_t feed(std::span<const float> samples);

    // The measured part of a frame (spectra, levels, LAeq, maxima, mic level, frames).
    void fill(proto::MeterSnapshot& out);

    // Marks the second being analysed (proto::spl_mark bits).
    void mark(std::uint8_t bits) { log_marks_ |= bits; }
    // Moves the seconds closed since the last call to the end of `out`; the first second of
    // the meter carries the restart mark. Independent of `reset`, which clears only the LAeq.
    void take_seconds(std::vector<SecondLevels>& out);

    // Samples taken so far: shifted into the analysis or queued for it.
    std::uint64_t samples_in() const { return shifted_ + (queue_.size() - queued_from_); }
    bool calibrated() const { return !calibration_.empty(); }

    std::size_t fft_len() const { return n_; }
    std::size_t hop() const { return hop_; }
    std::uint64_t frames() const { return frames_; }
    std::size_t leq_entries() const { return history_.size(); }

  private:
    void process_frame();

    float fs_;
    std::size_t n_;
    std::size_t hop_;
    tf::fft::PlanHandle plan_;
    tf::fft::Buffer spec_;
    std::vector<float> window_;
    float g_ = 1.0f;
    std::vector<float> frame_;
    std::vector<float> queue_;
    std::size_t queued_from_ = 0;  // the queue's samples start here
    std::uint64_t shifted_ = 0;
    std::vector<float> calibration_;
    std::array<float, 240> a_{};  // weighting per band, dB
    std::array<float, 240> c_{};
    std::vector<float> power_;
    std::array<float, 240> rta_{};
    std::array<float, 240> level_{};
    std::array<float, 240> peak_{};
    std::deque<std::pair<double, std::uint32_t>> history_;
    double second_energy_ = 0.0;
    std::uint32_t second_frames_ = 0;
    std::uint64_t second_samples_ = 0;
    std::array<float, 5> max_{};
    std::uint64_t frames_ = 0;
    // The SPL log's second: energies, frames, samples, Fast maxima and marks so far.
    FastLevels fast_;
    double cal_ratio_a_ = 1.0;  // calibrated over uncalibrated weighted power, newest frame
    double cal_ratio_c_ = 1.0;
    double log_a_ = 0.0;
    double log_c_ = 0.0;
    std::uint32_t log_frames_ = 0;
    std::uint64_t log_samples_ = 0;
    double log_fast_a_ = 0.0;
    double log_fast_c_ = 0.0;
    std::uint8_t log_marks_ = proto::spl_mark::kRestart;
    std::vector<SecondLevels> closed_;
    float tau_ = 0.125f;
    float decay_ = 6.0f;
    std::uint32_t leq_short_ = 60;
    std::uint32_t leq_long_ = 900;
};

// The newest meter frame behind one mutex.
class MeterShared {
  public:
    MeterShared();
    proto::MeterSnapshot latest() const;
    // Runs `change` on the frame under the lock; keep it to swaps and copies.
    template <class F>
    void with(F&& change) {
        std::lock_guard lock(mu_);
        change(snap_);
    }
    void end(std::string status, bool warning, bool lost);

    // The SPL log's seconds, from the meter thread to the owner; past kHeldSeconds untaken the
    // oldest go (the owner takes them every tick).
    static constexpr std::size_t kHeldSeconds = 3600;
    void push_seconds(std::span<const proto::SplEntry> seconds);
    std::vector<proto::SplEntry> take_seconds();

  private:
    mutable std::mutex mu_;
    proto::MeterSnapshot snap_;
    std::vector<proto::SplEntry> seconds_;
};

struct MeterContext {
    audio::Layer* layer = nullptr;  // audio::audio_layer()
    Clock* clock = nullptr;         // the system's clock
    // Called once per pass with 10 ms; the system sleeps.
    std::function<void(std::chrono::nanoseconds)> sleep;
    // Starts the thread's body; a std::thread. Throwing std::system_error is a failed spawn.
    std::function<std::thread(std::function<void()>)> spawn;
    // Called on the meter's thread once its input is open; lets tests reach the buffer.
    std::function<void(capture::CaptureHandle&)> opened;
};

// The owner's hold on the meter; dropping it stops the meter.
class MeterHandle : public ThreadHandle<MeterCommand, command::Stop, MeterShared> {
  public:
    MeterHandle(MeterHandle&&) noexcept = default;
    MeterHandle& operator=(MeterHandle&&) noexcept = default;

    proto::MeterSnapshot latest() const;
    // The SPL log's seconds closed since the last call, oldest first.
    std::vector<proto::SplEntry> take_seconds();

  private:
    friend MeterHandle start(MeterParams params, MeterContext context);
    MeterHandle() = default;
};

// Starts the thread "meter". Never fails: a thread that cannot be spawned logs
// "meter thread: {}" and leaves the final state "Cannot start the meter: {}".
MeterHandle start(MeterParams params, MeterContext context = {});
MeterHandle start(const settings::EngineSettings& s, MeterContext context = {});

// The thread's body; every failure ends in a final state, nothing escapes.
void run(MeterParams params, Receiver<MeterCommand> commands, std::shared_ptr<MeterShared> shared,
         MeterContext context);

}  // namespace kv::analyzer::meter
