#pragma once
// A known room for tests on the private PulseAudio daemon: pacat plays on a sink, left the
// generator's pink noise, right the same through a high-pass and a peak, `delay` samples late.
// With a clock offset the right channel is the left one resampled by 1 + ppm / 10⁶, as a
// microphone on a clock of its own records it: its frame n hears left frame n / (1 + ppm / 10⁶)
// − delay, read between samples by a Kaiser-windowed sinc of the test's own.
// The filters' exact response comes from numpy, an outside reference.
//
// In place of the generator's pink noise it can play the generator's sweep, or programme material
// (a low-passed recording with a beat: loud, soft and silent in turn), and the right channel can
// lose the left one for a while (unrelated noise of its level: an amplifier muted, a microphone
// knocked).
#include <signal.h>
#include <stdio.h>

#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <deque>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analyzer/generator.hpp"
#include "audio/devices.hpp"

namespace kv::test {

// One second-order section, a0 divided out.
struct Biquad {
    std::array<double, 3> b{};
    std::array<double, 2> a{};
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    double operator()(double x) {
        const double y = b[0] * x + b[1] * x1 + b[2] * x2 - a[0] * y1 - a[1] * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }

    static Biquad of(double b0, double b1, double b2, double a0, double a1, double a2) {
        return Biquad{{b0 / a0, b1 / a0, b2 / a0}, {a1 / a0, a2 / a0}};
    }
    // The audio EQ cookbook's high-pass, low-pass and peaking filters.
    static Biquad high_pass(double fs, double f0, double q) {
        const double w = 2.0 * std::numbers::pi * f0 / fs;
        const double al = std::sin(w) / (2.0 * q);
        const double c = std::cos(w);
        return of((1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + al, -2 * c, 1 - al);
    }
    static Biquad low_pass(double fs, double f0, double q) {
        const double w = 2.0 * std::numbers::pi * f0 / fs;
        const double al = std::sin(w) / (2.0 * q);
        const double c = std::cos(w);
        return of((1 - c) / 2, 1 - c, (1 - c) / 2, 1 + al, -2 * c, 1 - al);
    }
    static Biquad peak(double fs, double f0, double q, double db) {
        const double w = 2.0 * std::numbers::pi * f0 / fs;
        const double al = std::sin(w) / (2.0 * q);
        const double g = std::pow(10.0, db / 40.0);
        const double c = std::cos(w);
        return of(1 + al * g, -2 * c, 1 - al * g, 1 + al / g, -2 * c, 1 - al / g);
    }
};

// The test's room: a high-pass at 80 Hz and a +6 dB peak at 1 kHz.
inline std::vector<Biquad> room_filters(double fs) {
    return {Biquad::high_pass(fs, 80.0, 0.707), Biquad::peak(fs, 1000.0, 1.4, 6.0)};
}

// |H| in dB and arg H in degrees of the cascade at each frequency, worked out by numpy; nothing
// when python3 or numpy cannot run.
inline std::optional<std::vector<std::pair<double, double>>> numpy_response(
    const std::string& python, const std::vector<Biquad>& filters, double fs,
    const std::vector<float>& freqs) {
    std::ostringstream script;
    script.precision(17);
    script << "import numpy as np\n"
           << "sections = [";
    for (const Biquad& f : filters)
        script << "([" << f.b[0] << "," << f.b[1] << "," << f.b[2] << "],[1.0," << f.a[0] << ","
               << f.a[1] << "]),";
    script << "]\nf = np.array([";
    for (float v : freqs)
        script << v << ",";
    script << "])\nz = np.exp(-2j * np.pi * f / " << fs << ")\n"
           << "h = np.ones_like(z)\n"
           << "for b, a in sections:\n"
           << "    h *= np.polyval(b[::-1], z) / np.polyval(a[::-1], z)\n"
           << "for v in h:\n"
           << "    print('%.9f %.9f' % (20 * np.log10(abs(v)), np.degrees(np.angle(v))))\n";
    const std::string path = "/tmp/kv_room_" + std::to_string(::getpid()) + ".py";
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) return std::nullopt;
    const std::string text = script.str();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    FILE* p = ::popen(("'" + python + "' '" + path + "'").c_str(), "r");
    if (!p) return std::nullopt;
    std::vector<std::pair<double, double>> out;
    double db = 0, deg = 0;
    while (std::fscanf(p, "%lf %lf", &db, &deg) == 2)
        out.emplace_back(db, deg);
    const int status = ::pclose(p);
    std::remove(path.c_str());
    if (status != 0 || out.size() != freqs.size()) return std::nullopt;
    return out;
}

// Reads a signal between its samples: a Kaiser-windowed sinc of 128 taps (beta 9), flat far
// beyond 16 kHz at 48 kHz. Kept apart from the engine's own reader, which it checks.
class SincReader {
  public:
    static constexpr std::int64_t kHalf = 64;

    SincReader() : window_(kTable + 2) {
        const double i0_beta = std::cyl_bessel_i(0.0, kBeta);
        for (std::size_t i = 0; i <= kTable; ++i) {
            const double r = static_cast<double>(i) / kTable;
            window_[i] = std::cyl_bessel_i(0.0, kBeta * std::sqrt(1.0 - r * r)) / i0_beta;
        }
        window_[kTable + 1] = 0.0;
    }

    // The value at `p` of the signal whose sample i is `at(i)`.
    template <class At>
    double operator()(double p, At&& at) const {
        const double whole = std::floor(p);
        const double frac = p - whole;
        const auto i0 = static_cast<std::int64_t>(whole);
        if (frac == 0.0) return at(i0);
        // sin(pi (t - frac)) is -(-1)^t sin(pi frac): one sine a position.
        const double s = std::sin(std::numbers::pi * frac) / std::numbers::pi;
        double sum = 0.0;
        for (std::int64_t t = -kHalf + 1; t <= kHalf; ++t) {
            const double x = static_cast<double>(t) - frac;
            const double sign = (t & 1) != 0 ? 1.0 : -1.0;
            sum += window(std::fabs(x) / static_cast<double>(kHalf)) * sign * s / x * at(i0 + t);
        }
        return sum;
    }

  private:
    static constexpr double kBeta = 9.0;
    static constexpr std::size_t kTable = 4096;

    double window(double r) const {
        if (r >= 1.0) return 0.0;
        const double at = r * kTable;
        const auto i = static_cast<std::size_t>(at);
        return window_[i] + (window_[i + 1] - window_[i]) * (at - static_cast<double>(i));
    }

    std::vector<double> window_;
};

// Plays the room on `sink` from construction until destruction. With `own_stream` it plays through
// this program's own PulseAudio output stream instead, which does not prebuffer: on a busy machine
// an underflow drops what came late and what follows plays at its time, as on a device's own clock
// (pacat waits and plays everything later, which stretches the resampled channel's timeline against
// the sink's).
class FilteredLoop {
  public:
    enum class Source : std::uint8_t { Pink, Sweep, Programme };

    // `sweep_secs` is the length of a Sweep source's sweeps.
    FilteredLoop(const std::string& sink, std::uint32_t rate, std::size_t delay, double ppm = 0.0,
                 bool own_stream = false, Source source = Source::Pink, float sweep_secs = 4.0f)
        : filters_(room_filters(rate)),
          delayed_(delay, 0.0f),
          delay_(static_cast<double>(delay)),
          ratio_(1.0 + ppm * 1e-6),
          source_(source),
          programme_{Biquad::low_pass(rate, 120.0, 0.707), Biquad::low_pass(rate, 120.0, 0.707)},
          beat_frames_(rate / 4) {
        generator_.rate = static_cast<float>(rate);
        generator_.current.signal = source == Source::Sweep ? tf::Signal::Sweep : tf::Signal::Pink;
        generator_.current.sweep_secs = sweep_secs;
        generator_.gain = analyzer::generator::gain_of(-12.0f);
        if (own_stream) {
            play_own(sink, rate);
            return;
        }
        ::signal(SIGPIPE, SIG_IGN);  // a pacat that died fails the write instead
        const std::string command =
            "pacat --playback --raw --format=float32le --channels=2 --rate=" +
            std::to_string(rate) + " --device=" + sink + " --latency-msec=100 2>/dev/null";
        pipe_ = ::popen(command.c_str(), "w");
        if (pipe_) writer_ = std::thread([this] { write(); });
    }
    ~FilteredLoop() {
        stop_ = true;
        stream_.reset();
        if (writer_.joinable()) writer_.join();
        if (pipe_) ::pclose(pipe_);
    }
    FilteredLoop(const FilteredLoop&) = delete;
    FilteredLoop& operator=(const FilteredLoop&) = delete;

    bool playing() const { return (pipe_ != nullptr || stream_ != nullptr) && !failed_; }
    const std::vector<Biquad>& filters() const { return filters_; }
    // Frames handed to the player so far.
    std::uint64_t written() const { return written_; }
    // Underflows of the own stream so far.
    std::uint64_t xruns() const { return xruns_; }
    // The right channel plays unrelated noise for the next `frames` frames.
    void interrupt(std::uint64_t frames) { interrupted_ = frames; }

  private:
    void next_frame(float& left, float& right) {
        const float x = source_ == Source::Programme ? programme() : generator_.next_sample();
        left = x;
        right = ratio_ == 1.0 ? delayed(x) : resampled(x);
        if (interrupted_ > 0) {
            --interrupted_;
            right = 0.25f * uniform();
        }
    }

    float uniform() {
        noise_ ^= noise_ << 13;
        noise_ ^= noise_ >> 17;
        noise_ ^= noise_ << 5;
        return static_cast<float>(noise_) * (2.0f / 4294967296.0f) - 1.0f;
    }

    float programme() {
        if (beat_left_ == 0) {
            beat_left_ = beat_frames_;
            gain_ = std::array{0.0, 0.15, 1.0}[(noise_ >> 7) % 3];
        }
        --beat_left_;
        double y = uniform() * gain_;
        for (Biquad& f : programme_)
            y = f(y);
        return static_cast<float>(y);
    }

    void play_own(const std::string& sink, std::uint32_t rate) {
        auto device = audio::capture::find_device("PulseAudio", "pulse:" + sink, false);
        if (!device) return;
        audio::StreamConfig config;
        config.channels = 2;
        config.rate = rate;
        config.format = audio::SampleFormat::F32;
        auto stream = (*device)->build_output(
            config,
            [this](void* data, std::size_t count) {
                auto* x = static_cast<float*>(data);
                for (std::size_t i = 0; i + 1 < count; i += 2)
                    next_frame(x[i], x[i + 1]);
                written_ += count / 2;
            },
            [this](const audio::StreamError& e) {
                if (e.kind != audio::StreamErrorKind::Xrun)
                    failed_ = true;
                else
                    ++xruns_;
            });
        if (!stream || !(*stream)->play()) return;
        stream_ = std::move(*stream);
    }

    // pacat takes what it can play: the pipe paces the writes.
    void write() {
        std::vector<float> block(2 * 1024);
        while (!stop_) {
            for (std::size_t i = 0; i < block.size(); i += 2)
                next_frame(block[i], block[i + 1]);
            if (std::fwrite(block.data(), sizeof(float), block.size(), pipe_) != block.size()) {
                failed_ = true;
                return;
            }
            written_ += block.size() / 2;
        }
    }

    float delayed(float x) {
        double y = x;
        for (Biquad& f : filters_)
            y = f(y);
        delayed_.push_back(static_cast<float>(y));
        const float out = delayed_.front();
        delayed_.pop_front();
        return out;
    }

    // The right channel's next frame on its own clock, given the left channel's newest. The
    // delay keeps the position behind the newest left frame by more than the reader's reach.
    float resampled(float x) {
        history_.push_back(x);
        const double p = static_cast<double>(n_++) / ratio_ - delay_;
        const auto first = static_cast<std::int64_t>(first_);
        const auto size = static_cast<std::int64_t>(history_.size());
        const double v = reader_(p, [&](std::int64_t i) {
            return i < first || i >= first + size ? 0.0f
                                                  : history_[static_cast<std::size_t>(i - first)];
        });
        // What no later frame reads goes, a block at a time.
        if (p - static_cast<double>(first) > 16384.0) {
            history_.erase(history_.begin(), history_.begin() + 8192);
            first_ += 8192;
        }
        double y = v;
        for (Biquad& f : filters_)
            y = f(y);
        return static_cast<float>(y);
    }

    analyzer::generator::Generator generator_;
    std::vector<Biquad> filters_;
    std::deque<float> delayed_;
    double delay_;
    double ratio_;
    Source source_;
    std::array<Biquad, 2> programme_;
    std::uint64_t beat_frames_;
    std::uint64_t beat_left_ = 0;
    double gain_ = 0.0;
    std::uint32_t noise_ = 0x2545F491u;
    std::atomic<std::uint64_t> interrupted_ = 0;
    SincReader reader_;
    std::vector<float> history_;
    std::uint64_t first_ = 0;
    std::uint64_t n_ = 0;
    FILE* pipe_ = nullptr;
    std::thread writer_;
    std::unique_ptr<audio::Stream> stream_;
    std::atomic<bool> stop_ = false;
    std::atomic<bool> failed_ = false;
    std::atomic<std::uint64_t> written_ = 0;
    std::atomic<std::uint64_t> xruns_ = 0;
};

}  // namespace kv::test
