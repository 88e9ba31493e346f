#pragma once
// Following the drift of two clocks: when the microphone and the reference run on different
// clocks the arrival moves by some samples a second, a number that itself moves slowly as a
// crystal warms up. The follower stands between the pairing and the layers. It reads microphone
// sample j at j + lock + offset(j), between samples where it must, so that every frame enters the
// averages aligned with the ones before it; the reference passes unchanged.
//
// The frames measure the arrival, to a small fraction of a sample, from the phase of their cross
// spectra: its change against the first frame of a stretch of frames that agree with each other
// (the room's own phase cancels there), and its offset from where the frame was read. A frame
// that holds one frequency (a sine) tells no delay and measures nothing; nor does a sweep's,
// whose few bins only frames a period apart share, and which ends a stretch as a gap does. A curve
// through the changes, pooled over the stretches, gives the rate at the newest frame: a frame
// weighs less with every newer one (e⁻¹ after ten seconds of frames), and the curve bends as far
// as the frames stand clear of their scatter in showing a rate that moves; the offsets put the
// line, the curve's tangent at the newest frame, on the true arrival when it lies within a jump's
// size of the lock. A stretch ends when the frames stop agreeing (a gap, a muted amplifier,
// another room); the line carries on through it at the rate reached, nothing fading meanwhile,
// and the next stretch goes on from where the offset stands. The offset is applied only once the
// slope stands clear of the fit's own scatter, so a loop on one clock reads its samples
// unchanged.
//
// What the curve rose since the follower began is the drift followed: the offset less it, and
// less the jumps taken, is how far the path itself lies from the lock.
//
// A sweep's rate comes from pairs of its passes a period apart, each bin against itself, where a
// jump of the buffers between the passes reads as a rate too. Its narrow frames each place the
// arrival coarsely by their bins' group delay: a rate makes that walk grow steadily, a period on
// as before, where a jump steps it once; so the first period's pairs count once the walk agrees
// with them through the start of the next pass, and otherwise once the pairs reach over more
// than a period.
//
// A path that moves (a microphone carried along a row) shows as frames that leave the line on a
// line of their own, at a slope that changed at once: the offset follows the path on top of the
// clocks' line, on one clock too, and while it moves its frames fit the path's line while the
// clocks' line carries on at its rate, so that a move is never taken for drift.
//
// Threads: the analyzer thread's alone; the FFT plan is that thread's.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tf/fft.hpp"

namespace kv::analyzer {

class DriftFollower {
  public:
    explicit DriftFollower(float fs);

    // Alignment starts again at the next sample fed, at `lock` whole samples plus `start`. A rate
    // already followed stays (the clocks have not changed), and so does what was learnt of it;
    // the line starts from `start` and is put on the arrival again by the frames.
    void restart(std::uint64_t lock, double start);

    // The streams go on across a seam (paired again newest to newest, or back from a stall):
    // the output up to sample `until` holds it. No frame is measured across it, and the first
    // one after it starts a stretch of its own, whose measure against the lock puts the line on
    // the arrival as it stands after the seam (a sample or so off where it stood before).
    void seam(std::uint64_t until);
    // The generator's signal changed from sample `until` on: no frame is measured across it, as
    // across a seam, but the streams went on as they were, so the arrival stands where the line
    // put it and the first frame after it moves the line as any later one does.
    void signal_seam(std::uint64_t until);

    // A search put the arrival at `arrival` samples (lock and offset included). While no drift
    // is followed, a jump's size or more from where the microphone is read, the frames look for
    // it there: a delay not set yet, or set far off, leaves them nothing to compare.
    void look_for(double arrival);

    // The generator's period in samples, when it repeats one (a sweep, a chirp): a narrow
    // frame's band comes round again a period on, where a jump of the buffers shows.
    void set_period(std::optional<std::size_t> samples) {
        period_ = samples ? static_cast<double>(*samples) : 0.0;
        forget_steps();
    }

    // The lock check placed the arrival `step` samples from where the microphone is read now.
    void arrival_checked(double step) {
        checked_ = step;
        checked_at_ = static_cast<double>(fed_);
    }

    // While held, the frames never put the line on the arrival: the microphone is read where the
    // lock and start put it, plus the drift followed (a delay the user typed, kept as asked, as
    // one set a jump's size or more off the arrival always is). Restarts keep it.
    void hold_read(bool on) { held_ = on; }

    // The next samples of each stream in (the pairing hands the microphone more or fewer than
    // the reference as the clocks drift apart); out, the aligned blocks of equal lengths
    // (replaced, not appended to). While an offset applies, the output trails the input by what
    // reading between samples needs.
    void feed(std::span<const float> mic, std::span<const float> ref, std::vector<float>& mic_out,
              std::vector<float>& ref_out);

    // Whether a drift is being followed.
    bool following() const { return following_; }
    // Whether the signal is narrow (a sweep, a chirp) and no rate is followed yet: the arrival
    // may walk at the clocks' rate, which only frames a period of the signal apart tell.
    bool walk_unknown() const {
        return !following_ && narrow_at_ >= 0.0 &&
               static_cast<double>(fed_) - narrow_at_ < kNarrowLately * static_cast<double>(fs_);
    }
    // Where the offset last stood on the arrival (a restart), in samples fed: a walk not yet
    // followed counts from there.
    double restarted_at() const { return restarted_at_; }
    // Whether the followed line has settled on the arrival since following began.
    bool settled() const { return settled_; }
    // The offset, in samples, at the newest sample fed.
    double offset_now() const { return offset_at(fed_); }
    // The offset at `back` samples before the newest sample fed.
    double offset_back(std::uint64_t back) const {
        return offset_at(fed_ > back ? fed_ - back : 0);
    }
    // The offset at the newest sample fed less the whole samples the lock last moved by (a
    // restart's lock, or a jump taken) and less the path's move: what the arrival drifted since.
    double drift_now() const { return offset_now() - moved_ - path_now(); }
    // The drift followed since construction (the pairing's start), at the newest sample fed and
    // at reference sample `index`: what the clocks moved the arrival by, jumps, the path's moves
    // and the line's own corrections left out. The arrival less it is the path's delay.
    double drifted() const { return drift_at(fed_); }
    double drifted_at(std::uint64_t index) const { return drift_at(index); }
    // How far the path has moved since the restart, in samples (a microphone carried): part of
    // the offset, no part of the drift. And whether it moves now.
    double path_now() const { return path_at(static_cast<double>(fed_)); }
    bool path_moving() const { return moving_; }
    // The jumps of the arrival the offset took since the restart, in samples: buffer events, no
    // part of the clocks' drift.
    double jumped() const { return jump_; }
    // Whether the latest frames stand off the fitted line: a jump not yet taken.
    bool off_line() const { return !deviations_.empty(); }
    // The followed rate in parts per million (0 while not following), and its standard error.
    double ppm() const { return following_ ? slope_ * 1e6 : 0.0; }
    double ppm_error() const;
    std::uint64_t lock() const { return lock_; }
    // A jump of the arrival too large to follow alone, in whole samples, while the latest frames
    // agree on it; nothing otherwise.
    std::optional<double> seen_jump() const { return seen_jump_; }
    // Small jumps the offset took by itself, counted since construction; and for the latest,
    // the first output sample that may have been read across it. What was put out before
    // the frames agreed on a jump was read at the offset it left behind. A line the frames put
    // on the arrival more than a quarter sample away from where it stood counts as one.
    std::uint64_t small_jumps() const { return small_jumps_; }
    std::uint64_t small_jump_from() const { return small_jump_from_; }
    // Moves of the followed line onto the arrival before it settled, counted since construction
    // (the first frames of a stretch place it, a chirp's a period apart): the read point moved
    // and the arrival did not. What was read from small_jump_from() on is off by the move.
    std::uint64_t placements() const { return placements_; }
    // One past the newest aligned sample put out; sample i pairs with reference sample i.
    std::uint64_t output_end() const { return next_; }
    // The turns of a moving path (it started, changed its pace or stopped) the offset took,
    // counted since construction; and for the latest, the first output sample that may have been
    // read across it (the frames agree on a turn a little after it).
    std::uint64_t path_turns() const { return path_turns_; }
    std::uint64_t path_turn_from() const { return path_turn_from_; }
    // Paired samples fed since construction.
    std::uint64_t fed() const { return fed_; }
    // The arrival moved by `jump` samples: the offset takes it from the next sample on, and the
    // fit and its first frame stay. False, changing nothing, when the samples it would read
    // are gone.
    bool take_jump(double jump);

  private:
    // Seconds since the newest narrow frame for the signal to count as narrow still.
    static constexpr double kNarrowLately = 2.0;
    // Sums of a fit of arrivals a (samples) over x, seconds from the time origin, and x²: the
    // frames' weights, their means, and the cross-products about the means. Pooled, the
    // cross-products of stretches add up (each stretch keeps its own means).
    struct Fit {
        std::size_t n = 0;  // frames
        double w = 0.0;     // their weight
        double mx = 0.0;
        double mq = 0.0;
        double ma = 0.0;
        double cxx = 0.0;
        double cxq = 0.0;
        double cqq = 0.0;
        double cxa = 0.0;
        double cqa = 0.0;
        double caa = 0.0;
        double first_t = 0.0;  // the first and newest frames, in samples fed
        double last_t = 0.0;
        // A frame at sample `t`, `x` seconds from the origin.
        void add(double t, double x, double a);
        // Every frame's weight times `factor`.
        void fade(double factor);
        // The origin moves `secs` later.
        void shift(double secs);
        // Another stretch's frames join.
        void pool(const Fit& other);
    };
    // What the pooled frames say of the arrival at the time origin: its slope in samples a
    // second with its standard error, its bend (half the slope's change a second) as far as the
    // frames stand clear of their scatter, and the straight line's slope and error.
    struct Curve {
        double slope = 0.0;
        double error = 0.0;
        double bend = 0.0;
        double line_slope = 0.0;
        double line_error = 0.0;
    };
    // A lag measured from the phases of a cross spectrum, and how well they agree with it.
    struct Lag {
        double lag = 0.0;
        double agreement = 0.0;
    };

    double offset_at(std::uint64_t index) const;
    double drift_at(std::uint64_t index) const;
    // The path's move at time `t` (samples since construction), and with the jumps taken: what
    // of the arrival's moves the offset holds besides the clocks' line.
    double path_at(double t) const;
    double taken_at(double t) const { return jump_ + path_at(t); }
    // The path's line from the newest frames that place it.
    void fit_path();
    // The path turned (started, changed its pace or stopped), seen first by the frame centred
    // at `first`.
    void count_turn(double first);
    // The path stops where it stands at `t`; the frames that place it settle where that is.
    void stand(double t);
    // The frames off the line lie on a line of their own (each within `limit`), close enough to
    // follow: the path starts to move along it, or moves on at another pace, or stops. False,
    // changing nothing, when they do not or the slope barely changed from the path's.
    bool take_move(double limit);
    // A frame `residual` off the line (the clocks' and the path's): with the frames before it,
    // it may show that the path started to move, or changed its pace, or stopped. True when
    // the path now follows that.
    bool watch_path(double t, double residual);
    // The path follows the frames at `times`, `off` the line: their line is the path's from now
    // on (standing still when it barely slopes). What the layers took from the frame before the
    // first of them on counts as read across a small jump.
    void follow_path(const std::vector<double>& times, const std::vector<double>& off);
    // The bins between which the middle 80 % of the frame's cross spectrum lies, over the
    // whole band; nothing when it holds none.
    struct Spread {
        std::size_t low = 0;
        std::size_t high = 0;
    };
    std::optional<Spread> spread_of() const;
    // Whether an octave within the spread holds next to none of the frame's cross spectrum: its
    // energy lies in two clusters (a sweep's end and its next start), whose phases tell no one
    // lag from the next cycle of the upper one.
    bool holds_gap(const Spread& s) const;
    // How many separate runs of bins within the spread hold the reference (a tenth of the
    // strongest's power or more): one for a sweep's frame, several for a voice's harmonics.
    std::size_t held_runs(const Spread& s) const;
    // A frame unlike the stretch's first one.
    void miss();
    // The frame that starts at `at` in the measuring buffers, its spectra taken: each bin it
    // holds against the same bin as the signal passed it the pass before (a sweep's period, a
    // chirp's), where the path's own phase cancels. Gathered until they span an octave, their
    // phases tell how far the arrival moved over the period.
    void pair_passes(std::size_t at);
    // Where a narrow frame alone puts the arrival, from how the phase of the bins it holds turns
    // from bin to bin (their group delay, which no period of them confuses): coarse, as the
    // path's own delay differs a little by band, but a jump of the buffers shows as a step.
    void walk_frame(std::size_t at, double strongest);
    // Where a narrow frame alone puts the arrival, in samples fed and in offset terms (the jumps
    // and the path's move taken left out): its centre, and where it was read plus the group
    // delay of the bins it holds. Nothing when they turn too unevenly to tell one.
    std::optional<std::pair<double, double>> walk_point(std::size_t at, double strongest) const;
    // The narrow frame that starts at `at` against the same band a period before: a jump of the
    // buffers moves the arrival between the two by what it moved, where the path's own delay
    // cancels and a steady rate moves it the same for every band. Frames in a row that stand off
    // the ones before by the same amount are a jump, which the offset takes; frames that stand
    // off because their band a period before had stepped, before any was judged, show one a
    // period late, and the lock check tells which.
    void watch_steps(std::size_t at, double strongest);
    // The offset takes a jump of the arrival that the narrow frames saw from sample `since` on.
    void take_step(double jump, double since);
    // A jump in doubt is taken once the lock check since places the arrival near it, or near
    // the jump a period before.
    void settle_doubt();
    void forget_steps();
    // Whether the narrow frames' walk since sample `from` grew steadily at `rate` (samples a
    // sample): each frame a period after another stands the rate's period on from it, no frame
    // steps off the rate from the ones just before it, and frames came after the sweep's turn
    // from its top to its start that follows the pairs (a jump there shows only in the next
    // pass).
    bool walked_steadily(double from, double rate) const;
    // The pairs' rate starts to be followed, once it stands clear and either the pairs reach
    // over more than a period or the frames' walk agrees with it.
    void follow_pairs();
    // The arrival moved by `change` samples from sample `from` to sample `to` (both in samples
    // fed): the pair joins the pooled fit as a stretch of two frames.
    void take_pair(double from, double to, double change);
    // Measures the frame that starts at `at` in the measuring buffers.
    void measure(std::size_t at);
    // The lag of the phases of `cross` (bin k is bin lo_bin_ + k): first to the sample from the
    // peak of their correlation, then from the phases themselves.
    std::optional<Lag> lag_of(const std::vector<std::complex<double>>& cross);
    // The frame joins the path's magnitude, its cross spectrum turned back by `lag`, the samples
    // by which it was read before the arrival: counted now, added by settle_powers.
    void add_powers(double lag);
    // The frame add_powers counted joins the sums, and their minimum phase is worked out. Only
    // the next frame reads them: feed does it first, a pass after the frame, as the frame's own
    // pass also completes the layers' frames; and so does the next frame, before its spectra
    // take the counted frame's place.
    void settle_powers();
    // The minimum phase of the path's magnitude.
    void update_min_phase();
    // The minimum phase (bin k is bin lo_bin_ + k) of the magnitude that a reference's power
    // and a cross spectrum by bin give.
    void min_phase_of(const std::vector<double>& power,
                      const std::vector<std::complex<double>>& cross, std::vector<double>& out);
    // Where the bins of the latest passes put the arrival, turned to sample `at` along the line,
    // against where the microphone is read there: the path's minimum phase out, their phases
    // across the band tell it as a broad frame's do. Nothing while they do not agree.
    std::optional<double> pass_arrival(double at);
    // The measuring frames start again from the output, in a new stretch.
    void forget_measuring();
    // The stretch of agreeing frames ends; its part of the rate stays.
    void end_stretch();
    Curve curve() const;
    // A frame at sample `t` measured the arrival `a` (in the current stretch's terms).
    void fit_frame(double t, double a);
    // The pooled curve through the current stretch at sample `t`, in arrival (not offset) terms.
    double stretch_at(double t) const;
    // How far off that line a frame stands out, and the frames' own scatter about it.
    double off_limit() const;
    double stretch_scatter() const;
    void update_line();
    // After a frame joined the stretch: the pooled slope, and whether it starts to be followed.
    void update_rate();

    float fs_;
    std::size_t frame_;  // measuring frame length; hop is half of it
    std::size_t lo_bin_;
    std::size_t hi_bin_;
    std::size_t low_bin_;  // the top of the band measured before the drift is known
    tf::fft::RealPlanHandle plan_;
    tf::fft::RealPlanHandle inverse_;
    std::vector<float> window_;

    // Raw streams kept for reading: element 0 is paired sample *_first_.
    std::vector<float> mic_;
    std::vector<float> ref_;
    std::uint64_t mic_first_ = 0;
    std::uint64_t ref_first_ = 0;
    std::uint64_t fed_ = 0;   // reference samples fed since construction
    std::uint64_t next_ = 0;  // the next reference sample to put out
    std::uint64_t lock_ = 0;
    // The frames read the microphone this many samples further than the layers do.
    std::int64_t shift_ = 0;
    bool following_ = false;
    bool held_ = false;  // the line stays off the arrival where the lock was set
    bool drop_measuring_ = false;
    bool kept_arrival_ = false;   // the next stretch's first frame starts on the line's arrival
    std::uint64_t seam_end_ = 0;  // no output before it is measured

    // The offset is base_ + jump_ while not following, and line_v_ + slope_ × (t − line_t_) +
    // jump_ while following, t counted in samples since construction. The drift followed since
    // then is drift_v_ at line_t_, rising at the same slope.
    double base_ = 0.0;
    double line_t_ = 0.0;
    double line_v_ = 0.0;
    double slope_ = 0.0;
    double drift_v_ = 0.0;
    // The drift up to held_t_, which later frames no longer change.
    double held_t_ = 0.0;
    double held_drift_ = 0.0;
    // The fit's time origin (the newest frame, in samples fed), and how much a frame's weight
    // fades with each newer one.
    double origin_ = 0.0;
    double fade_ = 1.0;

    // The measuring frames: the aligned output and the offset each sample was read at.
    std::vector<float> meas_mic_;
    std::vector<float> meas_ref_;
    std::vector<double> meas_offset_;
    std::uint64_t meas_first_ = 0;
    tf::fft::RealBuffer scratch_;
    tf::fft::Buffer ref_spec_;
    tf::fft::Buffer mic_spec_;
    tf::fft::Buffer lag_spec_;
    std::vector<std::complex<double>> cross_;
    // The frame's cross spectrum's magnitude over the whole band (bin k is bin lo_bin_ + k).
    std::vector<double> cross_mag_;
    std::vector<std::complex<double>> relative_;
    std::vector<std::complex<double>> direct_;
    // The path's magnitude, averaged over the frames as reference power and cross spectrum per
    // bin (room noise at the microphone adds to neither), the microphone's power (which tells
    // how far the noise leaves a bin's cross spectrum to chance), and the minimum phase it implies
    // over the measured bins (bin k is bin lo_bin_ + k).
    std::vector<double> ref_power_;
    std::vector<std::complex<double>> cross_power_;
    std::vector<double> mic_power_;
    // The magnitude's sums with the bins the frames held too little of filled from their
    // neighbours, for the minimum phase.
    std::vector<double> held_power_;
    std::vector<std::complex<double>> held_cross_;
    std::size_t powers_ = 0;  // frames in the average, at most kPowerFrames
    std::vector<double> min_phase_;
    // A frame counted into the magnitude and not yet added (its spectra still in ref_spec_ and
    // mic_spec_), with its lag and weight.
    bool powers_due_ = false;
    double due_lag_ = 0.0;
    double due_weight_ = 0.0;
    tf::fft::Buffer log_spec_;
    std::vector<double> weight_;
    std::vector<double> phase_;                      // lag_of's phases by bin
    std::vector<std::complex<double>> first_cross_;  // empty until a first frame with signal
    std::size_t misses_ = 0;                         // frames in a row unlike the first
    // Each bin as the signal last passed it: its cross spectrum, when it passed (in samples fed;
    // below 0 while it never did), where the microphone was read then less what the offset took
    // besides the clocks' line, and the newest frame that held it. For this pass and the one
    // before; bin k is bin lo_bin_ + k.
    struct Passed {
        std::complex<double> cross;
        double power = 0.0;  // the reference's
        double at = -1.0;
        double read = 0.0;
        double frame = 0.0;
    };
    std::vector<Passed> pass_;
    std::vector<double> pass_power_;
    std::vector<std::complex<double>> pass_cross_;
    std::vector<double> pass_phase_;
    std::vector<Passed> last_pass_;
    // The pairs of passes gathered so far: their phases by bin, their weight, and the weighted
    // sums of when the earlier and the later pass came; when the first was gathered, and the
    // period it spans.
    std::vector<std::complex<double>> paired_;
    double paired_w_ = 0.0;
    double paired_other_ = 0.0;  // the weight of the pairs left out for another period
    double paired_from_ = 0.0;
    double paired_to_ = 0.0;
    double paired_since_ = -1.0;
    std::size_t paired_low_ = 0;  // the lowest bin gathered
    // This frame's pairs, before they join the gathered ones.
    struct FramePair {
        std::size_t bin = 0;
        std::complex<double> pair;
        double span = 0.0;
        double from = 0.0;
        double to = 0.0;
    };
    std::vector<FramePair> frame_pairs_;
    double paired_span_ = 0.0;
    std::size_t pairs_ = 0;     // pairs taken since construction
    double first_pair_ = 0.0;   // the first one's later pass, in samples fed
    double first_from_ = 0.0;   // the earliest pass paired since, in samples fed
    double last_to_ = 0.0;      // the newest pair's later pass
    double pair_period_ = 0.0;  // and the period it spans
    double pair_groups_ = 0.0;  // the pairs in the pool, fading with it
    double narrow_at_ = -1.0;   // the newest narrow frame's centre, in samples fed
    // The narrow frames' arrivals while no rate is followed: (centre in samples fed, arrival in
    // offset terms), oldest first, over the last two of the longest periods paired.
    std::vector<std::pair<double, double>> frame_walk_;
    // The generator's period (0 for none), the narrow frames' arrivals over the last period and a
    // little (centre, arrival in offset terms, oldest first), how far each of the latest ones
    // that stood with the frames before it moved from its band a period before, and the latest
    // that stand off those together (centre, move).
    double period_ = 0.0;
    std::vector<std::pair<double, double>> step_walk_;
    std::vector<double> step_base_;
    struct OffStep {
        double t = 0.0;
        double moved = 0.0;
    };
    // Since a jump was taken (from this sample on; below 0 while none is), the moves of the
    // frames that stand with the ones before it.
    double refine_from_ = -1.0;
    double refine_sign_ = 1.0;  // -1 when the moves held the jump before it was taken
    std::vector<double> step_refine_;
    double judged_from_ = 0.0;  // the first frame whose move the others are judged against
    // The level of frames off the moves that may stand on a jump before they were judged.
    std::optional<double> held_level_;
    // A jump the moves saw from frame `first` on that may have come a period before, until the
    // lock check tells which.
    struct Doubt {
        double jump = 0.0;
        double first = 0.0;
    };
    std::optional<Doubt> doubt_;
    // The lock check's latest step of the arrival from where the microphone is read, and when.
    double checked_ = 0.0;
    double checked_at_ = -1.0;
    bool steps_following_ = false;  // whether the moves were taken along a followed line
    // The counts of the line's placements and small jumps the moves last saw.
    std::uint64_t steps_placements_ = 0;
    std::uint64_t steps_small_ = 0;
    std::vector<OffStep> step_off_;
    std::uint64_t stepped_ = 0;  // the count of small jumps at the latest the sweep's frames saw
    double restarted_at_ = 0.0;  // where the offset last stood on the arrival, in samples fed
    // The current stretch's arrivals against its first frame, and the stretches before it
    // (their slopes pooled; each has its own first frame, so only their shapes count).
    Fit stretch_;
    Fit pool_;
    std::size_t stretches_ = 0;  // in the pool
    // Where the frames put the current stretch's line: the mean of (arrival measured against the
    // first frame) − (arrival measured against the lock), over the newest frames, and how many
    // it holds (0 while none measured it).
    double anchor_ = 0.0;
    std::size_t anchors_ = 0;
    double anchor_weight_ = 0.0;
    std::size_t ripe_anchors_ = 0;
    bool settled_ = false;
    std::uint64_t stretch_from_ = 0;       // where the stretch's first frame began
    double jump_ = 0.0;                    // small jumps taken into the offset since the restart
    std::vector<double> deviations_;       // frames in a row off the fitted line, by how much
    std::vector<double> deviation_times_;  // and when
    // The newest frames on the line while the path stands, and how far off it each was.
    std::vector<double> recent_t_;
    std::vector<double> recent_off_;
    std::uint64_t off_from_ = 0;  // where the first frame of those began
    std::uint64_t small_jumps_ = 0;
    std::uint64_t small_jump_from_ = 0;
    std::uint64_t placements_ = 0;
    std::optional<double> seen_jump_;
    double moved_ = 0.0;
    // The path's move since the restart: path_v_ + path_rate_ × (t − path_t_), t in samples
    // since construction; while `moving_`, a line through the newest frames since it last turned
    // (each the arrival less the clocks' line and the jumps), when and where they put it, and
    // while `settling_` after it stopped, their mean.
    double path_v_ = 0.0;
    double path_t_ = 0.0;
    double path_rate_ = 0.0;
    bool moving_ = false;
    bool settling_ = false;
    std::uint64_t turned_at_ = 0;  // the output's end when the path last turned
    std::uint64_t path_turns_ = 0;
    std::uint64_t path_turn_from_ = 0;
    std::vector<double> path_times_;
    std::vector<double> path_at_;
};

// The clocks' difference from how many samples two streams deliver: coarse, since the streams
// deliver in blocks, but it holds for a difference of any size and whatever the streams carry,
// where the follower's frames lose their phase beyond a few thousand ppm. Only two streams can
// differ; the two channels of one stream always come in equal numbers.
class CountedDrift {
  public:
    explicit CountedDrift(float fs) : fs_(fs) {}

    // What one pass took: reference and microphone samples, those lost on the way counted.
    void add(std::uint64_t ref, std::uint64_t mic);
    // The difference in ppm over the last 20 s, once 10 s are counted and the two halves of what
    // is counted agree (a stall or a burst puts a step in the counts, which a steady rate does
    // not); nothing otherwise.
    std::optional<double> ppm() const;

  private:
    float fs_;
    std::uint64_t ref_ = 0;
    std::uint64_t mic_ = 0;
    std::uint64_t next_point_ = 0;
    // Reference samples counted and the microphone's surplus over them, four times a second.
    std::vector<std::pair<double, double>> points_;
};

}  // namespace kv::analyzer
