#pragma once
// A measurement run's analysis on plain data, without streams or threads: the layers and their
// accumulations, the pairing, the delay finder and lock tracker, the drift estimate, the status
// and the snapshot. The "analyzer" thread (analyzer/run.hpp) feeds it what the streams delivered
// once per pass and carries its commands to it; tests and benchmarks drive it directly.
//
// Threads: one thread at a time (the analyzer thread); its FFT plans are that thread's.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/averaging.hpp"
#include "analyzer/drift.hpp"
#include "analyzer/generator.hpp"
#include "analyzer/lock.hpp"
#include "analyzer/pairing.hpp"
#include "analyzer/snapshot.hpp"
#include "analyzer/status.hpp"
#include "project/trace.hpp"
#include "tf/layers.hpp"
#include "tf/signal.hpp"
#include "util/clock.hpp"

namespace kv::analyzer {

// What the analysis takes of the run's settings.
struct CoreSettings {
    generator::GeneratorParams generator;  // what the generator plays at the start
    float average_secs = 3.0f;
    float coherence_threshold = 0.7f;
    float cycles = 0.0f;
    float delay_ms = 0.0f;     // the delay to start with
    bool delay_typed = false;  // the user's: read where it is set, as a typed `set_delay`
    bool mic_invert = false;
    bool ref_internal = false;
    bool accumulate = true;
    std::vector<float> calibration;  // dB on the grid, or empty
    std::uint32_t asked_rate = 0;    // the settings' rate; 0 when the run asked none
    // The copies a dropout's replay and a small jump's take-back go back to. Off only to measure
    // what they cost: frames already taken then stay as they are.
    bool keep_copies = true;
    // Input and output on one clock: whatever moves the arrival is the path's, which the shown
    // delay follows, and no rate is named. On two clocks a move too slow to tell from a rate is
    // the clocks' drift.
    bool one_clock = false;
};

// What the streams delivered in one pass.
struct PassInput {
    std::vector<float>* mic = nullptr;  // changed in place (padding, polarity)
    std::vector<float>* ref = nullptr;
    std::uint64_t dropped = 0;                   // input frames the callback could not store
    std::optional<std::uint64_t> tap_dropped{};  // internal reference with an output stream
    std::uint64_t xruns = 0;  // underflows, overflows and gaps the streams reported
    float mic_peak = 0.0f;    // largest |sample| since the last pass
    float ref_peak = 0.0f;
};

// The fields the status-only update writes.
struct StatusUpdate {
    bool accumulating = false;
    std::uint64_t frame = 0;
    std::uint64_t delay_samples = 0;
    std::optional<std::uint64_t> found_delay;
    float found_quality = 0.0f;
    std::uint64_t frames = 0;
    float mic_db = 0.0f;
    float ref_db = 0.0f;
    std::string status;
    bool warning = false;
    std::uint64_t dropouts = 0;         // since the run started
    std::uint64_t recent_dropouts = 0;  // within the last 10 s
    std::uint64_t no_input_ms = 0;      // the input's stall, once it lasts a second
};

struct PassOutput {
    std::optional<SnapshotParts> full;  // when a full snapshot was due
    bool accumulate = false;            // whether `full` carries the accumulated response
    StatusUpdate status;
};

class RunCore {
  public:
    // `fs` is the input's rate; `has_output` whether the generator's stream plays;
    // `rate_mismatch` the internal reference's rate warning, if any. `now` starts the
    // accumulation and the find and check intervals, and the ten seconds in which an input
    // rate other than `asked_rate` is shown as a warning.
    RunCore(CoreSettings settings, float fs, bool has_output,
            std::optional<std::string> rate_mismatch, Clock::Mono now);

    // ---- Commands ------------------------------------------------------------------------
    void find_delay();
    void cancel_find();
    // The generator now plays `p`: the sweep period is worked out again and the layers rebuilt
    // (keeping the lock) when it changed, or the sweep layer's harmonic offsets refreshed when
    // only the sweep did.
    void set_generator(const generator::GeneratorParams& p, Clock::Mono now);
    // Every layer restarts at lock d, every accumulation is emptied, the drift and the lock
    // tracker start again and a find ends (its best quality stays). A `typed` delay is the
    // user's: the microphone is read there, plus the drift followed, and the frames never move
    // it onto the arrival, under drift as on one clock; a found one is put on the arrival.
    void set_delay(std::uint64_t d, Clock::Mono now, bool typed = false);
    void set_accumulate(bool on, Clock::Mono now);
    // The accumulations emptied; without accumulation the layers restart at their own lock.
    void clear_accumulated(Clock::Mono now);
    void set_cycles(float cycles);
    // The trace of what has been averaged (or accumulated) so far; changes nothing.
    project::Trace capture(std::string name) const;

    // ---- Passes --------------------------------------------------------------------------
    // One pass over what the streams delivered; `now` is after the pass's sleep.
    PassOutput pass(const PassInput& in, Clock::Mono now);

    // ---- Read-outs -----------------------------------------------------------------------
    float fs() const { return fs_; }
    // Where the microphone is read, in whole samples: the lock set (or followed) plus the drift
    // followed since.
    std::uint64_t lock() const { return set_.layers.empty() ? 0 : set_.layers[0].delay; }
    // The path's delay, which the run shows, keeps and stores: where the microphone is read less
    // the drift followed since the pairing began (on one clock nothing is drift: the arrival).
    // It stays put while the clocks drift, so a run started at it, or a delay set to it, starts
    // on the arrival. While the path stands, the whole sample shown changes only once the path
    // lies 0.15 sample past the half-way mark, so that a path near half a sample does not flip it
    // back and forth.
    std::uint64_t path_delay() const;
    const tf::LayerSet& layers() const { return set_; }
    const Pairing& pairing() const { return pairing_; }
    const FindState& find() const { return find_; }
    const LockTracker& tracker() const { return tracker_; }
    const DriftFollower& follower() const { return follower_; }
    float clock_ppm() const { return clock_ppm_; }
    std::optional<std::size_t> period() const { return period_; }
    bool accumulating() const { return accumulate_; }
    float cycles() const { return cycles_; }
    const generator::GeneratorParams& generator() const { return settings_.generator; }
    const std::vector<std::size_t>& frames_this_pass() const { return counted_; }
    std::uint64_t dropouts() const { return dropouts_; }
    // A span of aligned samples [from, to) left out of the layers' frames: a dropout's silence
    // where it was found in either stream, or the stretch round a report that showed none. While
    // the silence lasts into the newest samples the span is open and follows it.
    struct Blank {
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        bool open = false;
        // While open: the stream it follows, the raw sample after the part found silent so far,
        // and the mean square up to which a block of it is silent.
        bool mic = false;
        std::uint64_t scanned = 0;
        float quiet = 0.0f;
    };
    // The spans kept while the layers may take their samples again.
    const std::vector<Blank>& blanked() const { return blanked_; }
    // What the run keeps to read frames again along the followed line: samples of each stream,
    // and copies of the sums.
    struct ReadAgainKept {
        std::size_t mic = 0;
        std::size_t ref = 0;
        std::size_t copies = 0;
    };
    ReadAgainKept read_again_kept() const {
        return {raw_mic_.size(), raw_ref_.size(), again_copies_.size()};
    }

  private:
    void build(std::optional<std::size_t> period, std::uint64_t lock);
    void reset_layers(std::uint64_t lock);
    // Where the microphone is read, to the nearest sample: the lock set (or followed) plus the
    // drift followed since.
    std::uint64_t shown_lock() const;
    // The path's delay in samples, with its fraction.
    double path_now() const;
    // The whole sample shown for the path, kept from pass to pass.
    void hold_path_delay();
    // The layers and the accumulations start again, and with them the accumulation's time.
    void restart_sums(Clock::Mono now);
    // What the follower took of the streams, kept while its line has not settled on the arrival;
    // `ref_at` counts the reference samples before them.
    void keep_raw(std::span<const float> mic, std::span<const float> ref, std::uint64_t ref_at);
    // How many samples of each stream `keep_raw` keeps.
    std::size_t read_again_keep() const;
    // The samples a read again feeds the layers before a copy of the sums it goes back to: a
    // whole average of the longest layer.
    std::size_t read_again_fill() const;
    // The line moved onto the arrival: the layers and sums start again from the earliest aligned
    // sample the kept streams and the run's events allow, read again along the line as it now
    // stands, in place of this pass's aligned samples. The accumulation's time counts from there.
    // False, changing nothing, when nothing can be read again.
    bool read_again(Clock::Mono now);
    // Whether the kept microphone holds what the newest aligned sample reads along the line.
    bool newest_read_held() const;
    // Nothing before aligned sample `at` is read again: the layers or the sums started again
    // there, or the streams went across a seam.
    void read_again_after(std::uint64_t at);
    // A copy of the sums now and then while the frames may be read again, the layers having
    // taken aligned samples up to `end`.
    void copy_for_read_again(std::uint64_t end);
    // The streams go on across a seam at reference sample `from` (the pairing paired them again,
    // or they come back from a stall both stood still through): the aligned samples whose
    // microphone sample lies across it are left out of the layers' frames, and the follower
    // measures the arrival afresh after it.
    void splice_at(std::uint64_t from);
    bool plays_sine() const;
    void find_step(Clock::Mono now);
    void lock_step(Clock::Mono now);
    void count_dropouts(std::uint64_t n, Clock::Mono now);
    // Notes whether the input delivered anything in this pass (and says so); when it comes back
    // after a stall the accumulation's time leaves the stall out.
    bool watch_input(const PassInput& in, Clock::Mono now);
    // Whether the accumulation adds nothing though it is on: a jump waits to be confirmed, the
    // frames stand off the arrival's line, or every layer renews its average; the time it does
    // not count, and since when it shows it.
    bool accumulation_paused() const;
    void watch_pause(bool came, Clock::Mono now);
    // A dropout in this pass: the silences it left in either stream, found in the samples the
    // pairing holds, are left out of the layers' frames; without one, the stretch round the
    // stream ends the report came with. The first aligned sample newly left out.
    std::uint64_t mark_dropout();
    // Adds the silent runs of one stream's newest samples that no span holds yet, and lowers
    // `first` to the earliest; false when the stream shows none.
    bool find_silences(const History& raw, std::uint64_t raw_end, bool mic, std::uint64_t after,
                       std::uint64_t& first);
    // Open spans follow their silence into this pass's samples, and close when it ends.
    void follow_silences();
    // Leaves out of `mic`, aligned samples from `begin` on, what the spans hold.
    void blank(std::span<float> mic, std::uint64_t begin) const;
    // A dropout reported after the layers took some of its span, from aligned sample `from` on:
    // each layer takes the frames that ended after it back out of its means and frames the
    // samples since again with the span left out; the accumulations go back to a copy from
    // before it, and every frame averaged since the copy counts in this pass. False when no copy
    // or history reaches back that far.
    bool replay_from(std::uint64_t from);
    // What the layers took in this pass joins the history, which keeps what a replay from the
    // reach needs.
    void keep_history();
    // The first aligned sample a replay can reach back to: a copy lies before it, and the
    // history holds a whole frame before it.
    std::uint64_t replay_reach() const;
    // Frames from aligned sample `from` on were read across a small jump of the follower, or
    // held a dropout: the accumulations go back to where they stood before it and the layers
    // start again.
    void take_back(std::uint64_t from, std::string_view why);
    // Frames from aligned sample `from` on were read across a turn of a moving path, which the
    // follower reads along from now on: the accumulations go back to where they stood before
    // it (they stay when no copy reaches back), and each layer adds to them again once it has
    // averaged a whole average's frames since, its mean renewed.
    void take_back_sums(std::uint64_t from);
    void checkpoint();
    // A copy of the accumulations as they stand, the layers having taken aligned samples up to
    // `end`; the copies no replay needs any more go.
    void take_copy(std::uint64_t end);
    void forget_checkpoints();
    StatusUpdate status_step(const PassInput& in, Clock::Mono now);
    std::optional<tf::FoundDelay> search() const;
    void look_for(const std::optional<tf::FoundDelay>& r);

    CoreSettings settings_;
    float fs_;
    bool has_output_;
    std::optional<std::string> rate_mismatch_;
    std::optional<std::size_t> period_;
    tf::LayerSet set_;
    std::vector<std::size_t> counted_;  // frames each layer averaged in this pass
    // Each layer's frames in the part of the pass being fed, and whether it still renews its
    // mean; kept from pass to pass so that a pass allocates none.
    std::vector<std::size_t> part_;
    std::vector<char> renewing_;
    // Each layer's bins as `layer_bins` gives them, worked out at most once a pass: the
    // accumulation and the snapshot both read them.
    std::vector<std::vector<tf::GridValue>> bins_;
    std::vector<char> bins_fresh_;
    const std::vector<tf::GridValue>& bins_of(std::size_t layer);
    SweepScratch sweep_scratch_;
    Pairing pairing_;
    FindState find_;
    LockTracker tracker_;
    // While the signal is narrow and its rate not told yet, the checks' steps from the lock
    // (samples fed, samples) that lie on one steady line: the arrival's walk at the clocks' rate.
    // And when the pending jump was seen.
    std::vector<std::pair<double, double>> walk_;
    double pending_at_ = 0.0;
    std::int64_t tolerance_;
    DriftFollower follower_;
    std::vector<float> aligned_mic_;
    std::vector<float> aligned_ref_;
    // The streams as the follower took them, element 0 being microphone sample `raw_mic_first_`
    // and reference sample `raw_ref_first_` in its counts; what the layers took before its line
    // settled can be read again from them, from aligned sample `reread_from_` on (where the
    // layers or the sums last started, or the streams last went across a seam).
    History raw_mic_;
    History raw_ref_;
    std::uint64_t raw_mic_first_ = 0;
    std::uint64_t raw_ref_first_ = 0;
    std::uint64_t reread_from_ = 0;
    // Copies of the sums while the streams are kept, newest last, with the aligned samples the
    // layers had taken by then: sums that hold more than the kept streams go back to one.
    struct AgainCopy {
        std::uint64_t end = 0;
        std::vector<AccumCopy> accums;
    };
    std::deque<AgainCopy> again_copies_;
    // A read again waits for the microphone to reach the newest read along the line: it is done
    // in the next pass, which the kept streams wait for.
    bool again_waits_ = false;
    // The frames read again are fed a pass's length at a time, each adding to the sums as a
    // pass's frames do; 0 while a pass feeds its own samples at once.
    std::size_t feed_chunk_ = 0;
    // The frames read again add to the sums from this aligned sample on (0: all of them).
    std::uint64_t adds_from_ = 0;
    float clock_ppm_ = 0.0f;        // the drift named: the follower's, once it knows it well
    std::uint64_t shown_path_ = 0;  // the path's delay as last shown
    // The typed delay the run started at, until it is set again once the drift is known.
    std::optional<std::uint64_t> typed_start_;
    CountedDrift stream_counts_;
    std::uint64_t found_at_ = 0;  // the paired samples fed when the found lag was found
    TimedText transient_;
    TimedText clip_;
    TimedText rate_note_;  // the input runs at another rate than asked
    float mean_coherence_ = 0.0f;
    bool accumulate_;
    float cycles_;
    bool cycles_changed_ = false;
    Clock::Mono accumulation_start_;
    Clock::Mono last_input_;  // the last pass in which the input delivered frames
    bool stalled_ = false;
    bool came_back_ = false;        // the input delivered again after a stall, in this pass
    bool paired_in_stall_ = false;  // the pairing paired the streams again during the stall
    // Dropouts: every stream xrun, and every pass in which the capture or the tap lost samples.
    std::uint64_t dropouts_ = 0;
    std::deque<std::pair<Clock::Mono, std::uint64_t>> recent_dropouts_;  // oldest first
    std::uint64_t recent_dropout_count_ = 0;
    // Where the reference and microphone streams ended at the last pass, as the pairing counts.
    std::uint64_t ref_end_ = 0;
    std::uint64_t mic_end_ = 0;
    std::vector<Blank> blanked_;
    // What a replay needs: the aligned samples the layers took since they last started, from a
    // whole frame of the longest layer before the replay's reach on, element 0 being aligned
    // sample `history_first_`; and the accumulations as they stood at earlier passes. The layers
    // themselves are not copied: a replay takes the frames they averaged since back out of their
    // means.
    History history_mic_;
    History history_ref_;
    std::uint64_t history_first_ = 0;
    std::uint64_t layers_first_ = 0;  // the first aligned sample the layers took
    bool layers_started_ = false;     // they took samples since they last started
    std::vector<float> replay_mic_;
    std::vector<float> replay_ref_;
    // A copy of the accumulations, newest last, with the aligned samples the layers had taken
    // by then. A layer's sums that nothing changed since the copy before are shared with it.
    struct Checkpoint {
        std::uint64_t end = 0;
        std::vector<std::shared_ptr<AccumCopy>> accums;
        std::vector<char> held;
        std::vector<std::size_t> frames;  // each layer's frames averaged by then
    };
    std::deque<Checkpoint> checkpoints_;
    std::vector<std::shared_ptr<AccumCopy>> spare_;  // copies no checkpoint holds any more
    // A checkpoint that goes: its copies no newer one shares become spares.
    void retire(Checkpoint& c);
    // Layers whose sums took frames since the newest copy (a new shift shows by itself).
    std::vector<char> accums_changed_;
    std::uint64_t small_jumps_ = 0;
    std::uint64_t placements_ = 0;  // the follower's line placed on the arrival
    std::uint64_t path_turns_ = 0;
    // Layers whose averages started again after a jump: they add to the accumulation once full.
    std::vector<char> held_;
    // Frames each layer still averages after a path's turn before it adds to the accumulation.
    std::vector<std::size_t> renew_;
    std::optional<Clock::Mono> paused_since_;  // the accumulation adds nothing since
    Clock::Mono last_pass_{};
    bool last_came_ = false;  // the input delivered in the pass before
};

}  // namespace kv::analyzer
