#pragma once
// Stream pairing: every analyzer pass hands what the capture stream (and, with the internal
// reference, the generator's output tap) delivered since the last pass to `Pairing::pass`, which
// pads dropped samples, flips the microphone when asked, watches for silence, lines the two
// streams up once at the start, keeps both histories to the pairing window and yields the
// samples that became paired in this pass. The histories are what the delay finder searches.
//
// On two clocks one stream delivers more samples than the other, |drift| × rate a second. The
// pairing takes the drift being followed into account: reference sample n pairs with
// microphone sample n + skew, the skew being the whole samples of the drift followed up to
// reference sample n, so the histories stay paired for as long as the run lasts and only a
// stream that truly stands still for a window makes them start again. A microphone that stood
// still while the reference went on, and came back without what it missed (an interface that
// hung), is paired again newest to newest at once: its samples would otherwise pair with
// reference samples of the time it missed.
//
// Also here: the sweep period and the pairing window a layer set is built with.
//
// Threads: everything belongs to the analyzer thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tf/layers.hpp"
#include "tf/signal.hpp"

namespace kv::analyzer {

// The length in samples of one period of the test signal at the input rate `fs`: half a second
// for a chirp, the sweep's length (at least 0.1 s) for a sweep, none for any other signal or
// without an output stream (nothing plays then, whatever the signal says).
std::optional<std::size_t> sweep_period(float fs, tf::Signal signal, float sweep_secs,
                                        bool has_output);

// The pairing window: 65536·p samples for noise, a sine or no signal (p the layers' size factor:
// 1 up to about 72 kHz); with a period, the period plus half a second, held between 65536·p and
// 4.5 s. Below about 14.6 kHz that range is empty and the window is its upper bound, 4.5 s.
std::size_t pair_window(float fs, std::optional<std::size_t> period);

// The histories are first-in first-out rings: appending and trimming the front cost nothing but
// the samples moved.
using History = tf::SampleQueue;

class Pairing {
  public:
    explicit Pairing(std::size_t window);

    // A generator change rebuilt the layers: the histories stay and the next pass trims them.
    void set_window(std::size_t window) { window_ = window; }
    std::size_t window() const { return window_; }

    // What one pass took from the streams.
    struct Taken {
        std::vector<float>* mic = nullptr;  // this pass's microphone samples; changed in place
        std::vector<float>* ref = nullptr;  // this pass's reference samples; changed in place
        std::uint64_t dropped = 0;          // input frames the callback could not store
        // With the internal reference and an output stream: samples the tap did not get.
        std::optional<std::uint64_t> tap_dropped{};
        bool internal = false;  // the reference is the output tap
        bool invert = false;    // the microphone's polarity is flipped
        // The drift being followed: `drifted` microphone samples up to reference sample
        // `drifted_at`, and beyond it `drift` microphone samples per reference sample, less one.
        double drifted = 0.0;
        std::int64_t drifted_at = 0;
        double drift = 0.0;
    };

    // One pass (logs what it pads, the first alignment, input gaps and stalls); afterwards
    // new_mic() and new_ref() hold the samples newly paired in it: each stream's next samples,
    // the microphone's more or fewer than the reference's by what the skew moved.
    void pass(const Taken& taken, float fs);

    std::span<const float> new_mic() const { return new_mic_; }
    std::span<const float> new_ref() const { return new_ref_; }

    const History& mic_history() const { return mic_; }
    const History& ref_history() const { return ref_; }
    // The paired samples the histories hold, oldest first, all of them handed out: the
    // reference's and, for each, the microphone's sample `skew()` later. With a `drift`
    // (microphone samples per reference sample, less one) the microphone is read between its
    // samples along that line, ending on the newest pair.
    void paired_window(std::vector<float>& mic, std::vector<float>& ref, double drift = 0.0) const;
    // How many pairs that is.
    std::size_t paired() const { return paired_; }
    // Whole samples by which the drift has moved the microphone's count ahead of the
    // reference's (behind when negative), at the newest pair.
    std::int64_t skew() const { return skew_; }
    // The reference sample from which the streams pair again after the last pass let both
    // histories go (a stream stood still, or the microphone came back without what it missed):
    // the samples from there on pair newest to newest; none when the pass let nothing go.
    std::optional<std::uint64_t> paired_again() const { return paired_again_; }
    // The longer history after this pass's trim; the window is full when it reaches window().
    std::size_t longest() const { return longest_; }
    bool full() const { return longest_ >= window_; }
    bool aligned() const { return aligned_; }
    // Microphone samples since the run started or the delay last changed: the time axis of
    // the drift readings.
    std::uint64_t position() const { return position_; }
    void reset_position() { position_ = 0; }
    std::uint64_t zero_run() const { return zero_run_; }
    // One past the newest reference and microphone sample, each counted as its samples are
    // handed out (sample 0 is the first one): where a dropout reported in this pass lies.
    std::uint64_t ref_end() const { return static_cast<std::uint64_t>(ref_stop()); }
    std::uint64_t mic_end() const { return static_cast<std::uint64_t>(mic_stop()); }

  private:
    std::int64_t ref_stop() const { return ref_first_ + static_cast<std::int64_t>(ref_.size()); }
    std::int64_t mic_stop() const { return mic_first_ + static_cast<std::int64_t>(mic_.size()); }
    // Forgets the samples of `h` numbered below `to`.
    static void drop_until(History& h, std::int64_t& first, std::int64_t to);

    std::size_t window_;
    History mic_;
    History ref_;
    std::vector<float> new_mic_;
    std::vector<float> new_ref_;
    std::size_t paired_ = 0;
    std::size_t longest_ = 0;
    bool aligned_ = false;
    std::uint64_t zero_run_ = 0;
    std::uint64_t position_ = 0;
    // Each stream's samples are numbered as they are handed out; element 0 of a history is
    // sample *_first_, and *_handed_ is the next to hand out.
    std::int64_t ref_first_ = 0;
    std::int64_t mic_first_ = 0;
    std::int64_t ref_handed_ = 0;
    std::int64_t mic_handed_ = 0;
    std::int64_t pair_end_ = 0;  // one past the newest paired reference sample
    double skew_f_ = 0.0;
    std::int64_t skew_ = 0;
    // Reference samples that came since the microphone last delivered any.
    std::uint64_t mic_still_ = 0;
    std::optional<std::uint64_t> paired_again_;
};

}  // namespace kv::analyzer
