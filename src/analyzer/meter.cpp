/*
 * Measures sound level from a microphone on its own thread and publishes the results for other
 * threads to poll. Captured samples go into MeterCore::feed, which moves them hop by hop through a
 * sliding frame. Each full frame becomes weighted band powers, running averages and closed
 * one-second levels, and fill turns the averages into a snapshot. MeterCore has no lock and
 * belongs to the metering thread alone; the handle reaches it through the command channel and
 * reads results from MeterShared, whose mutex guards the snapshot and the waiting seconds. An
 * ending that run or run_body handles is reported through MeterShared::end, which leaves the last
 * levels readable.
 */
#include "analyzer/meter.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <numbers>

#include "analyzer/capture.hpp"
#include "audio/priority.hpp"
#include "log/log.hpp"
#include "strip/miccal.hpp"
#include "tf/grid.hpp"
#include "tf/merge.hpp"
#include "util/number_text.hpp"

namespace kv::analyzer::meter {

namespace {

constexpr std::string_view kTarget = "Karvelt::engine::meter";
constexpr auto kPassSleep = std::chrono::milliseconds(10);
constexpr auto kClipHold = std::chrono::seconds(2);
// The maxima start here, so the first finite level raises them, however low it is.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Floors the power at 1e-12, so silence reads -120 dB instead of minus infinity. fmax returns its
// other argument for a NaN, so a NaN power also reads -120 dB.
float db10(float power) {
    return 10.0f * std::log10(std::fmax(power, 1e-12f));
}

// The larger of the maximum and a new level; a NaN level leaves it.
void raise(float& max, float level) {
    if (level > max) max = level;
}

}  // namespace

// The added 2 dB brings the curve to 0 dB at 1 kHz: there r is about 0.794, which is -2.0 dB. The
// floor keeps the logarithm finite at 0 Hz, where r is 0.
float a_weight(float f) {
    // The squares in single precision, as the analytic form is usually evaluated.
    const float f2 = f * f;
    const float k1 = 20.6f * 20.6f;
    const float k2 = 107.7f * 107.7f;
    const float k3 = 737.9f * 737.9f;
    const float k4 = 12194.0f * 12194.0f;
    const float r = k4 * f2 * f2 / ((f2 + k1) * std::sqrt((f2 + k2) * (f2 + k3)) * (f2 + k4));
    return 20.0f * std::log10(std::fmax(r, 1e-12f)) + 2.0f;
}

// At 1 kHz r is about 0.993, or -0.06 dB, which the added constant cancels.
float c_weight(float f) {
    const float f2 = f * f;
    const float k1 = 20.6f * 20.6f;
    const float k4 = 12194.0f * 12194.0f;
    const float r = k4 * f2 / ((f2 + k1) * (f2 + k4));
    return 20.0f * std::log10(std::fmax(r, 1e-12f)) + 0.06f;
}

// The averaging time constant in seconds. Slow leaves the switch and shares the final return, so a
// value outside the enumeration also gets 1 s.
float response_secs(settings::Response r) {
    switch (r) {
        case settings::Response::Fast:
            return 0.125f;
        case settings::Response::Medium:
            return 0.5f;
        case settings::Response::Slow:
            break;
    }
    return 1.0f;
}

// Loads the calibration curve here, so the file is read by whoever calls this and the metering
// thread only receives the finished curve. The FFT length is clamped in 64 bits before it is
// narrowed to size_t.
MeterParams MeterParams::from(const settings::EngineSettings& s) {
    MeterParams p;
    p.host = s.spl_input.host;
    p.device = s.spl_input.device;
    p.mic_channel = s.spl_input.mic_channel;
    p.sample_rate = s.spl_input.sample_rate;
    p.calibration = strip::miccal::load(s.spl_input.mic_cal_path);
    p.fft = static_cast<std::size_t>(std::clamp<std::uint64_t>(s.spl_fft, 1024, 65536));
    p.response = s.spl_response;
    p.peak_decay = s.spl_peak_decay;
    p.leq_short_secs = s.spl_leq_short_secs;
    p.leq_long_secs = s.spl_leq_long_secs;
    return p;
}

// The length is clamped again because params need not come from MeterParams::from. The buffers,
// the hop and the plan are sized from n_, so n_ must stay declared ahead of them in the class:
// members are initialised in declaration order. A hop of a quarter frame makes successive frames
// overlap by 75 %.
MeterCore::MeterCore(const MeterParams& params, float fs)
    : fs_(fs),
      n_(std::clamp<std::size_t>(params.fft, 1024, 65536)),
      hop_(n_ / 4),
      plan_(tf::fft::plan(n_, tf::fft::Direction::Forward)),
      spec_(n_),
      window_(n_),
      frame_(n_, 0.0f),
      calibration_(params.calibration),
      power_(n_ / 2, 0.0f),
      fast_(fs) {
    double sum_sq = 0.0;
    for (std::size_t i = 0; i < n_; ++i) {
        window_[i] = static_cast<float>(
            0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                 static_cast<double>(n_)));
        sum_sq += static_cast<double>(window_[i]) * window_[i];
    }
    // Band power then reads as the mean square of the signal in the band.
    g_ = static_cast<float>(0.5 * static_cast<double>(n_) * sum_sq);
    const auto& f = tf::log_grid();
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        a_[i] = a_weight(f[i]);
        c_[i] = c_weight(f[i]);
    }
    set_response(params.response);
    set_peak_decay(params.peak_decay);
    set_leq(params.leq_short_secs, params.leq_long_secs);
    max_.fill(kNegInf);
    queue_.reserve(n_ * 4);
}

// Restarts the Leq history, the peaks and the maxima. The running averages, the frame count and
// the accumulators of the logged seconds carry on, so a reset neither restarts the averaging nor
// tears a gap into the one-second log.
void MeterCore::reset() {
    history_.clear();
    second_energy_ = 0.0;
    second_frames_ = 0;
    second_samples_ = 0;
    peak_.fill(0.0f);
    max_.fill(kNegInf);
}

void MeterCore::set_response(settings::Response r) {
    tau_ = response_secs(r);
}

// The stored seconds are kept, so a new length applies at once to what has already been measured.
void MeterCore::set_leq(std::uint32_t short_secs, std::uint32_t long_secs) {
    leq_short_ = short_secs;
    leq_long_ = long_secs;
}

void MeterCore::set_peak_decay(float db_per_sec) {
    // NaN fails the comparison and counts as 0 as well.
    decay_ = db_per_sec > 0.0f ? db_per_sec : 0.0f;
}

// Takes samples in blocks of any size and returns how many spectra they completed. With a hop of
// 256, a call with 600 samples on an empty queue takes two hops and leaves 88 samples for the next
// call.
std::size_t MeterCore::feed(std::span<const float> samples) {
    queue_.insert(queue_.end(), samples.begin(), samples.end());
    std::size_t processed = 0;
    while (queue_.size() - queued_from_ >= hop_) {
        // Shifts the frame left by one hop and puts the new samples at its end, so it holds the
        // newest n_ samples in time order.
        std::move(frame_.begin() + static_cast<std::ptrdiff_t>(hop_), frame_.end(), frame_.begin());
        std::copy_n(queue_.begin() + static_cast<std::ptrdiff_t>(queued_from_), hop_,
                    frame_.end() - static_cast<std::ptrdiff_t>(hop_));
        // The Fast levels see each sample once, a hop at a time, whereas the spectra overlap. This
        // runs before process_frame, so a second closed by that frame includes this hop's peak;
        // the calibration ratio is therefore the one from the previous frame.
        const auto peaks = fast_.run(std::span<const float>(frame_).last(hop_));
        log_fast_a_ = std::max(log_fast_a_, peaks[0] * cal_ratio_a_);
        log_fast_c_ = std::max(log_fast_c_, peaks[1] * cal_ratio_c_);
        queued_from_ += hop_;
        shifted_ += hop_;
        // No spectrum until the frame is filled with real samples: with n = 1024 the first comes
        // after four hops, then one follows every 256 samples.
        if (shifted_ >= n_) {
            process_frame();
            ++processed;
        }
    }
    // Keep the queue's storage; only the unread tail moves to its front.
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(queued_from_));
    queued_from_ = 0;
    return processed;
}

void MeterCore::process_frame() {
    for (std::size_t i = 0; i < n_; ++i)
        spec_[i] = tf::Complex(frame_[i] * window_[i], 0.0f);
    // Transforms in place: the windowed samples in spec_ are replaced by the spectrum.
    plan_->process(spec_);
    for (std::size_t k = 0; k < n_ / 2; ++k)
        power_[k] = spec_[k].real() * spec_[k].real() + spec_[k].imag() * spec_[k].imag();
    const std::vector<float> bands = tf::bands_from_bins(n_, fs_, power_);

    const bool first = frames_ == 0;
    const float hop = static_cast<float>(hop_);
    // The first frame gets weight 1, so the averages start at its level instead of climbing from
    // zero. After that the weight follows from the hop and the time constant: a hop of 4096 at 48
    // kHz with 0.125 s gives 1 - exp(-0.683), about 0.49.
    const float alpha = first ? 1.0f : 1.0f - std::exp(-hop / (fs_ * tau_));
    // The same with a fixed 1 s constant, for the levels that feed the SPL figures; the chosen
    // response does not touch them.
    const float beta = first ? 1.0f : 1.0f - std::exp(-hop / fs_);
    // The peak's fall over one hop, as a power ratio: 20 dB/s with a hop of 4096 at 48 kHz is 1.71
    // dB, a factor of about 0.675. A decay of 0 gives 1, so peaks hold until a reset.
    const float fall = std::pow(10.0f, -decay_ * hop / (10.0f * fs_));
    double sum_a = 0.0;
    double sum_c = 0.0;
    double raw_a = 0.0;
    double raw_c = 0.0;
    const bool calibrated = !calibration_.empty();
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        const float b = bands[i] / g_;
        rta_[i] += alpha * (b - rta_[i]);
        peak_[i] = std::fmax(peak_[i] * fall, rta_[i]);  // a NaN RTA leaves the decayed peak
        level_[i] += beta * (b - level_[i]);
        const float cal = i < calibration_.size() ? calibration_[i] : 0.0f;
        // Weights and calibration are applied in dB, the bands then added as powers. Through db10
        // a NaN band counts as the floor, so it cannot turn the sums into NaN.
        const double raw = static_cast<double>(db10(b));
        const double d = raw - cal;
        sum_a += std::pow(10.0, (static_cast<double>(a_[i]) + d) / 10.0);
        sum_c += std::pow(10.0, (static_cast<double>(c_[i]) + d) / 10.0);
        if (calibrated) {
            raw_a += std::pow(10.0, (static_cast<double>(a_[i]) + raw) / 10.0);
            raw_c += std::pow(10.0, (static_cast<double>(c_[i]) + raw) / 10.0);
        }
    }
    // The time-domain Fast levels know no calibration curve: they take the one the spectrum
    // shows now, as a ratio of weighted powers.
    if (calibrated) {
        // A curve of +3 dB in every band gives a ratio of about 0.5. The floors prevent a division
        // by zero.
        cal_ratio_a_ = std::max(sum_a, 1e-12) / std::max(raw_a, 1e-12);
        cal_ratio_c_ = std::max(sum_c, 1e-12) / std::max(raw_c, 1e-12);
    }
    const double la = 10.0 * std::log10(std::max(sum_a, 1e-12));
    const double lc = 10.0 * std::log10(std::max(sum_c, 1e-12));
    // Adds the A-weighted power, not the decibels, because a Leq is a mean of energy.
    second_energy_ += std::pow(10.0, la / 10.0);
    ++second_frames_;
    second_samples_ += hop_;
    const auto second = static_cast<std::uint64_t>(fs_);
    // The test for zero keeps a rate below 1 Hz from closing a second on every frame.
    if (second > 0 && second_samples_ >= second) {
        // Stored as a sum with its frame count, since seconds may hold different numbers of frames
        // and the Leq must weight them accordingly.
        history_.emplace_back(second_energy_, second_frames_);
        if (history_.size() > kLeqHistory) history_.pop_front();
        second_energy_ = 0.0;
        second_frames_ = 0;
        // Subtracts rather than clears, so the overshoot carries into the next second. With a hop
        // of 4096 at 48 kHz three seconds take 12 hops each and the carry reaches 3456 samples;
        // the fourth then closes after 11, and the seconds do not drift from real time.
        second_samples_ -= second;
    }
    // A second set of accumulators for the log, apart from the Leq's because reset clears those
    // and must leave these running.
    log_a_ += std::pow(10.0, la / 10.0);
    log_c_ += std::pow(10.0, lc / 10.0);
    ++log_frames_;
    log_samples_ += hop_;
    if (second > 0 && log_samples_ >= second) {
        const double n = static_cast<double>(log_frames_);
        // The energies are means over the second's frames, the Fast levels its maxima. shifted_
        // records the sample at which the second ended, from which stamp_seconds later works out
        // its time.
        closed_.push_back(
            SecondLevels{shifted_, log_a_ / n, log_c_ / n, log_fast_a_, log_fast_c_, log_marks_});
        log_a_ = 0.0;
        log_c_ = 0.0;
        log_frames_ = 0;
        log_samples_ -= second;
        log_fast_a_ = 0.0;
        log_fast_c_ = 0.0;
        log_marks_ = 0;
    }
    // Counted last, because the test for the first frame above relies on it still being 0.
    ++frames_;
}

// Appends to `out` and empties the list, so each closed second is handed over once.
void MeterCore::take_seconds(std::vector<SecondLevels>& out) {
    out.insert(out.end(), closed_.begin(), closed_.end());
    closed_.clear();
}

// More than a read: the maxima are raised here, so they follow the levels present at each call.
// Both spectra are resized and fully overwritten, so `out` may hold old vectors.
void MeterCore::fill(proto::MeterSnapshot& out) {
    const auto& f = tf::log_grid();
    std::array<float, tf::kGridLen> level_db{};
    out.spectrum.resize(tf::kGridLen);
    out.spectrum_peak.resize(tf::kGridLen);
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        const float cal = i < calibration_.size() ? calibration_[i] : 0.0f;
        out.spectrum[i] = {f[i], db10(rta_[i]) - cal, 0.0f, 1.0f};
        out.spectrum_peak[i] = {f[i], db10(peak_[i]) - cal, 0.0f, 1.0f};
        level_db[i] = db10(level_[i]) - cal;
    }
    // Null means unweighted, so spl_db is ordered unweighted, A, C. The pointer type spells out
    // 240, so a_ and c_ must keep exactly that length.
    const std::array<const std::array<float, 240>*, 3> weights = {nullptr, &a_, &c_};
    for (std::size_t w = 0; w < 3; ++w) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < tf::kGridLen; ++i) {
            const float wi = weights[w] ? (*weights[w])[i] : 0.0f;
            sum += std::pow(10.0f, (wi + level_db[i]) / 10.0f);
        }
        // The floor applies per band, so with all 240 bands at -120 dB and no calibration the
        // unweighted level reads about -96 dB, not -120.
        out.spl_db[w] = db10(sum);
    }

    // Averages the open second with up to `secs` closed ones, newest first. With 60 s asked for
    // and 10 held, it covers those 10 and the open one. The count of at least 1 guards the
    // division before any frame has been processed.
    auto leq = [&](std::uint32_t secs) {
        double total = second_energy_;
        std::uint64_t count = second_frames_;
        const std::size_t take = std::min<std::size_t>(secs, history_.size());
        for (std::size_t j = 0; j < take; ++j) {
            const auto& [e, c] = history_[history_.size() - 1 - j];
            total += e;
            count += c;
        }
        return static_cast<float>(
            10.0 * std::log10(std::max(
                       total / static_cast<double>(std::max<std::uint64_t>(count, 1)), 1e-12)));
    };
    out.leq_db = {leq(leq_short_), leq(leq_long_)};

    // The maxima wait for a second of audio, so a start-up transient does not set them.
    if (static_cast<double>(frames_) * static_cast<double>(hop_) / fs_ >= 1.0) {
        for (std::size_t w = 0; w < 3; ++w)
            raise(max_[w], out.spl_db[w]);
    }
    // A window longer than the history can ever hold is full once the history is.
    const std::size_t held = history_.size();
    // A Leq may set its maximum only when its window is full; until then a short loud start would
    // stand for the whole window.
    if (held >= std::min<std::size_t>(leq_short_, kLeqHistory)) raise(max_[3], out.leq_db[0]);
    if (held >= std::min<std::size_t>(leq_long_, kLeqHistory)) raise(max_[4], out.leq_db[1]);
    out.max_db = max_;
    out.leq_secs = static_cast<std::uint32_t>(std::min<std::size_t>(held, leq_long_));

    // The plain RMS of the current frame relative to full scale, with neither weighting nor
    // calibration: a full-scale sine reads about -3 dB, and silence stops at -180 dB.
    double sq = 0.0;
    for (const float v : frame_)
        sq += static_cast<double>(v) * v;
    out.mic_db = static_cast<float>(
        20.0 * std::log10(std::max(std::sqrt(sq / static_cast<double>(n_)), 1e-9)));
    out.frames = frames_;
}

// Set before the thread starts, so a reader that polls at once sees a meter being opened, not one
// that has ended.
MeterShared::MeterShared() {
    snap_.status = "Opening input";
    snap_.running = true;
}

// Keeps the newest kHeldSeconds entries and drops the oldest, so a reader that stops collecting
// cannot make the list grow without end.
void MeterShared::push_seconds(std::span<const proto::SplEntry> seconds) {
    std::lock_guard lock(mu_);
    seconds_.insert(seconds_.end(), seconds.begin(), seconds.end());
    if (seconds_.size() > kHeldSeconds)
        seconds_.erase(seconds_.begin(), seconds_.begin() + static_cast<std::ptrdiff_t>(
                                                                seconds_.size() - kHeldSeconds));
}

std::vector<proto::SplEntry> MeterShared::take_seconds() {
    std::lock_guard lock(mu_);
    return std::exchange(seconds_, {});
}

proto::MeterSnapshot MeterShared::latest() const {
    std::lock_guard lock(mu_);
    return snap_;
}

// `lost` tells a vanished device from other endings. The swap leaves the old text in the
// parameter, which is destroyed after the lock is released.
void MeterShared::end(std::string status, bool warning, bool lost) {
    std::lock_guard lock(mu_);
    snap_.status.swap(status);
    snap_.warning = warning;
    snap_.running = false;
    snap_.lost = lost;
}

namespace {

// std::visit needs an overload for every command, so one for Stop exists although run_body returns
// on Stop before it visits.
struct Applier {
    MeterCore& core;
    void operator()(const command::Reset&) const { core.reset(); }
    void operator()(const command::SetResponse& c) const { core.set_response(c.response); }
    void operator()(const command::SetLeq& c) const { core.set_leq(c.short_secs, c.long_secs); }
    void operator()(const command::SetPeakDecay& c) const { core.set_peak_decay(c.db_per_sec); }
    void operator()(const command::Stop&) const {}
};

// Wall-clock times for closed seconds: the newest sample taken is now, and each second ended as
// many samples before it as have been taken since.
void stamp_seconds(std::span<const SecondLevels> closed, const MeterCore& core, float fs,
                   Clock::Wall now, std::vector<proto::SplEntry>& out) {
    const auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::uint64_t newest = core.samples_in();
    for (const SecondLevels& s : closed) {
        // The minimum keeps the unsigned subtraction from wrapping. With the newest sample at
        // 100000 and a second that ended at 52000, the second lies 1 s back at 48 kHz.
        const double behind = static_cast<double>(newest - std::min(newest, s.end_sample)) / fs;
        proto::SplEntry e;
        // The final 1000 ms moves the stamp from the second's end to its start.
        e.time_ms = now_ms - static_cast<std::int64_t>(std::llround(behind * 1000.0)) - 1000;
        e.offset_min = proto::local_offset_min(e.time_ms);
        e.samples = s.end_sample;
        e.laeq = proto::spl_level(s.a_energy);
        e.lceq = proto::spl_level(s.c_energy);
        e.lafmax = proto::spl_level(s.laf_max);
        e.lcfmax = proto::spl_level(s.lcf_max);
        e.calibrated = core.calibrated();
        e.marks = s.marks;
        out.push_back(e);
    }
}

void run_body(const MeterParams& p, Receiver<MeterCommand>& commands, MeterShared& shared,
              const MeterContext& context) {
    Clock& clock = context.clock ? *context.clock : system_clock();
    audio::Layer& layer = context.layer ? *context.layer : audio::audio_layer();

    auto opened =
        capture::start_input(p.host, p.device, p.mic_channel, std::nullopt, p.sample_rate, layer);
    if (!opened) {
        log::log_target(kTarget).error("meter input open failed: {}",
                                       log::escape_control(opened.error()));
        shared.end("Cannot open input: " + opened.error(), true, false);
        return;
    }
    capture::CaptureHandle input = std::move(*opened);
    if (context.opened) context.opened(input);
    // The rate the input was opened with, not the one asked for; filters, averages and time stamps
    // all depend on it.
    const auto fs = static_cast<float>(input.sample_rate);
    MeterCore core(p, fs);
    log::log_target(kTarget).info(
        log::with_fields("meter started", {{"fs", std::to_string(input.sample_rate)},
                                           {"n", std::to_string(core.fft_len())},
                                           {"hop", std::to_string(core.hop())}}));
    const float hop_secs = static_cast<float>(core.hop()) / fs;
    shared.with([&](proto::MeterSnapshot& s) {
        s.sample_rate = input.sample_rate;
        s.hop_secs = hop_secs;
        s.status = "Metering";
    });

    std::vector<float> mic;
    std::optional<Clock::Mono> last_clip;
    proto::MeterSnapshot next;
    std::vector<SecondLevels> closed;
    std::vector<proto::SplEntry> entries;
    for (;;) {
        // Applies every waiting command before the next audio is read, so settings sent together
        // act on the same samples. A closed channel ends the meter just as Stop does.
        for (;;) {
            auto m = commands.try_recv();
            if (!m) {
                if (m.error() == RecvError::closed) {
                    shared.end("Stopped", false, false);
                    return;
                }
                break;
            }
            if (std::holds_alternative<command::Stop>(*m)) {
                shared.end("Stopped", false, false);
                return;
            }
            std::visit(Applier{core}, *m);
        }

        if (context.sleep) {
            context.sleep(kPassSleep);
        } else {
            std::this_thread::sleep_for(kPassSleep);
        }

        if (input.buffer->lost.load()) {
            shared.end("Input device lost", true, true);
            return;
        }
        const auto taken = input.buffer->take(mic, nullptr);
        if (taken.failed) {
            // The device is still there: waiting for it to come back would wait for ever.
            log::log_target(kTarget).error("Input callback panicked");
            shared.end("Input stream failed, start again", true, false);
            return;
        }
        const Clock::Mono now = clock.now();
        // Renewed on every clipped pass, so the warning lasts until 2 s after the last one: a clip
        // at 10 s shows until 12 s.
        if (taken.mic_peak >= 0.999f) last_clip = now;
        const bool clipping = last_clip && now - *last_clip < kClipHold;

        // The marks must be set before feed, so that a second which closes during this feed
        // already carries them.
        if (taken.mic_peak >= 0.999f) core.mark(proto::spl_mark::kClipping);
        if (taken.dropped > 0) core.mark(proto::spl_mark::kDropout);
        const bool processed = core.feed(mic) > 0;
        // Without a new frame `next` is stale, so it is neither refilled here nor copied below.
        if (processed) core.fill(next);
        core.take_seconds(closed);
        if (!closed.empty()) {
            stamp_seconds(closed, core, fs, clock.wall_now(), entries);
            shared.push_seconds(entries);
            closed.clear();
            entries.clear();
        }
        shared.with([&](proto::MeterSnapshot& s) {
            // Copied field by field, since `next` does not carry the sample rate, the hop time or
            // the status that the shared snapshot holds. Swapping the spectra only exchanges
            // storage, which keeps the lock short and gives `next` buffers to reuse.
            if (processed) {
                s.spectrum.swap(next.spectrum);
                s.spectrum_peak.swap(next.spectrum_peak);
                s.spl_db = next.spl_db;
                s.leq_db = next.leq_db;
                s.frames = next.frames;
                s.leq_secs = next.leq_secs;
                s.max_db = next.max_db;
                s.mic_db = next.mic_db;
            }
            s.clipping = clipping;
            s.warning = clipping;
            s.status = clipping ? "Microphone clipping" : "Metering";
        });
    }
}

}  // namespace

proto::MeterSnapshot MeterHandle::latest() const {
    return shared_ ? shared_->latest() : proto::MeterSnapshot{};
}

std::vector<proto::SplEntry> MeterHandle::take_seconds() {
    return shared_ ? shared_->take_seconds() : std::vector<proto::SplEntry>{};
}

MeterHandle start(MeterParams params, MeterContext context) {
    auto [tx, rx] = channel<MeterCommand>();
    MeterHandle handle;
    handle.tx_ = std::move(tx);
    handle.shared_ = std::make_shared<MeterShared>();
    // Held by pointer so that a thread that never starts lets go of the receiver.
    struct Body {
        MeterParams params;
        Receiver<MeterCommand> rx;
        std::shared_ptr<MeterShared> shared;
        MeterContext context;
    };
    auto body =
        std::make_shared<Body>(Body{std::move(params), std::move(rx), handle.shared_, context});
    // std::function requires a copyable callable; capturing a shared pointer meets that whatever
    // the body's members allow.
    std::function<void()> main = [body]() mutable {
        auto b = std::move(body);
        run(std::move(b->params), std::move(b->rx), b->shared, b->context);
    };
    // A thread that cannot be created does not throw at the caller: the handle is returned all the
    // same, and its snapshot says why nothing runs.
    try {
        handle.thread_ =
            context.spawn ? context.spawn(std::move(main)) : std::thread(std::move(main));
    } catch (const std::exception& e) {
        log::log_target(kTarget).error("meter thread: {}", e.what());
        handle.shared_->end(std::string("Cannot start the meter: ") + e.what(), true, false);
    }
    return handle;
}

MeterHandle start(const settings::EngineSettings& s, MeterContext context) {
    return start(MeterParams::from(s), std::move(context));
}

// The thread's outermost function. An exception that left it would end the whole process through
// std::terminate, so everything thrown by run_body is caught and turned into a final status.
void run(MeterParams params, Receiver<MeterCommand> commands, std::shared_ptr<MeterShared> shared,
         MeterContext context) {
    ::pthread_setname_np(::pthread_self(), "meter");
    // Keeps up with the streams beside a busy machine; the streams buffer seconds, not more.
    audio::raise_thread_priority(audio::ThreadUrgency::Analysis);
    std::string failure;
    try {
        run_body(params, commands, *shared, context);
        return;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    // The input stream has closed on the way out.
    log::log_target(kTarget).error("meter failed: {}", log::escape_control(failure));
    shared->end("Meter failed, start again", true, false);
}

}  // namespace kv::analyzer::meter
