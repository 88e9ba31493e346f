#pragma once
// A known room for tests on the private PulseAudio daemon: pacat plays on a sink, left the
// generator's pink noise, right the same through a high-pass and a peak, `delay` samples late.
// The filters' exact response comes from numpy, an outside reference.
#include <signal.h>
#include <stdio.h>

#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <deque>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analyzer/generator.hpp"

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
    // The audio EQ cookbook's high-pass and peaking filters.
    static Biquad high_pass(double fs, double f0, double q) {
        const double w = 2.0 * std::numbers::pi * f0 / fs;
        const double al = std::sin(w) / (2.0 * q);
        const double c = std::cos(w);
        return of((1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + al, -2 * c, 1 - al);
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

// Plays the room on `sink` from construction until destruction.
class FilteredLoop {
  public:
    FilteredLoop(const std::string& sink, std::uint32_t rate, std::size_t delay)
        : filters_(room_filters(rate)), delayed_(delay, 0.0f) {
        ::signal(SIGPIPE, SIG_IGN);  // a pacat that died fails the write instead
        generator_.rate = static_cast<float>(rate);
        generator_.current.signal = tf::Signal::Pink;
        generator_.gain = analyzer::generator::gain_of(-12.0f);
        const std::string command =
            "pacat --playback --raw --format=float32le --channels=2 --rate=" +
            std::to_string(rate) + " --device=" + sink + " --latency-msec=100 2>/dev/null";
        pipe_ = ::popen(command.c_str(), "w");
        if (pipe_) writer_ = std::thread([this] { write(); });
    }
    ~FilteredLoop() {
        stop_ = true;
        if (writer_.joinable()) writer_.join();
        if (pipe_) ::pclose(pipe_);
    }
    FilteredLoop(const FilteredLoop&) = delete;
    FilteredLoop& operator=(const FilteredLoop&) = delete;

    bool playing() const { return pipe_ != nullptr && !failed_; }
    const std::vector<Biquad>& filters() const { return filters_; }

  private:
    // pacat takes what it can play: the pipe paces the writes.
    void write() {
        std::vector<float> block(2 * 1024);
        while (!stop_) {
            for (std::size_t i = 0; i < block.size(); i += 2) {
                const float x = generator_.next_sample();
                double y = x;
                for (Biquad& f : filters_)
                    y = f(y);
                delayed_.push_back(static_cast<float>(y));
                block[i] = x;
                block[i + 1] = delayed_.front();
                delayed_.pop_front();
            }
            if (std::fwrite(block.data(), sizeof(float), block.size(), pipe_) != block.size()) {
                failed_ = true;
                return;
            }
        }
    }

    analyzer::generator::Generator generator_;
    std::vector<Biquad> filters_;
    std::deque<float> delayed_;
    FILE* pipe_ = nullptr;
    std::thread writer_;
    std::atomic<bool> stop_ = false;
    std::atomic<bool> failed_ = false;
};

}  // namespace kv::test
