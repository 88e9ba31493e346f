/*
 * Simulates audio hosts, devices and streams in memory, so that code written against the audio
 * layer runs without hardware. Time moves when FakeWorld::advance is called, by hand or by the
 * real-time driver's thread: output callbacks run first and fill a ring with what was played, then
 * input callbacks receive samples computed from those rings through the routes. World holds the
 * shared state under one lock, and the stream callbacks run while it is held. Opened hosts and
 * listed devices are snapshots, whereas building and playing a stream look the device up again in
 * the live world. Faults such as drops, jumps, clock bends and underflows are stored by device id
 * and take effect as the streams run.
 */
#include "audio/hosts/fake/fake.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "proto/records.hpp"
#include "tf/fractional.hpp"

namespace kv::audio::fake {

namespace detail {

// How far back an output can be heard: at 48000 the ring holds 480000 frames. A route that reaches
// further back than that reads silence.
constexpr double kRingSeconds = 10.0;

// Copied into each FakeHost when it is opened, so a later change to the world shows in hosts
// opened after it and not in those already open.
struct HostState {
    std::vector<FakeDevice> devices;
    std::optional<std::string> default_input;
    std::optional<std::string> default_output;
    std::optional<std::string> open_error;
    std::optional<std::string> list_error;
    std::optional<std::string> input_list_error;
    std::optional<std::string> output_list_error;
};

// A path from one output channel to one input channel, with the running state of its filter.
// connect sizes the histories: `x` has as many entries as `spec.b`, `y` one fewer than `spec.a`.
struct Route {
    FakeRoute spec;
    std::vector<double> x;  // the filter's last inputs, newest first
    std::vector<double> y;  // its last outputs, newest first
    // The xorshift state. It has to be non-zero, because the generator would stay at zero for
    // good.
    std::uint32_t noise = 0x2545F491u;

    // Runs when an input on the route's far end starts, so the tail of an earlier recording does
    // not ring into the new one. The noise state is left to run on.
    void reset() {
        std::fill(x.begin(), x.end(), 0.0);
        std::fill(y.begin(), y.end(), 0.0);
    }

    // A direct-form recursive filter that takes one sample and returns one, so it has to be called
    // in frame order. With b = {1} and a = {1, -0.5}, an input of 1, 0, 0 gives 1, 0.5, 0.25.
    double filter(double in) {
        const auto& b = spec.b;
        const auto& a = spec.a;
        // A plain gain has no memory, so the histories are skipped.
        if (b.size() == 1 && a.size() == 1) return in * b[0] / a[0];
        // Shift the histories by one; they hold at most a filter's order, a few values.
        for (std::size_t i = x.size(); i-- > 1;)
            x[i] = x[i - 1];
        // The newest input goes in before the sum, since b[0] applies to it; the newest output is
        // stored after the sum, since a[1] applies to the one before.
        if (!x.empty()) x[0] = in;
        double acc = 0.0;
        for (std::size_t i = 0; i < b.size(); ++i)
            acc += b[i] * x[i];
        for (std::size_t i = 1; i < a.size(); ++i)
            acc -= a[i] * y[i - 1];
        // Dividing by a[0] allows coefficients that are not normalised. connect replaces a
        // denominator whose a[0] is zero, so the division is defined.
        acc /= a[0];
        for (std::size_t i = y.size(); i-- > 1;)
            y[i] = y[i - 1];
        if (!y.empty()) y[0] = acc;
        return acc;
    }

    float next_noise() {
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        // Uniform in [-1, 1): its RMS is 1/√3.
        const float u = static_cast<float>(noise) * (2.0f / 4294967296.0f) - 1.0f;
        // The factor √3 undoes the 1/√3 of the uniform noise, so the RMS becomes `noise_rms`. The
        // peaks reach √3 times that: 0.01 gives values within about ±0.0173.
        return u * spec.noise_rms * 1.7320508f;
    }
};

// The faults of one input device, kept by device id apart from its streams: they can be set before
// a stream exists and they stay when it goes.
struct InputState {
    // Read when a stream starts; a stream already running changes its rate through its bends
    // instead.
    double ppm = 0.0;
    // Frames still to be lost; run_input counts them down to zero.
    std::uint64_t drop = 0;
    // A lasting offset in frames that is never used up. Positive values make every route arrive
    // later.
    std::int64_t jump = 0;
    // The paths into the input lengthen evenly by `move_per_ns` frames a nanosecond of world time
    // from `move_from_ns` to `move_to_ns`, on top of the `moved` frames earlier moves left.
    double moved = 0.0;
    std::int64_t move_from_ns = 0;
    std::int64_t move_to_ns = 0;
    double move_per_ns = 0.0;

    // Before the move this gives `moved`, afterwards `moved` plus the whole distance, because the
    // clamp stops the growth at both ends. A move of 48 frames over one second has added 24 after
    // half a second. The clamp needs `move_from_ns` not to exceed `move_to_ns`, which move_path
    // ensures.
    double moved_at(std::int64_t t) const {
        const std::int64_t d = std::clamp(t, move_from_ns, move_to_ns) - move_from_ns;
        return moved + move_per_ns * static_cast<double>(d);
    }
};

// An output's underflow in progress.
struct OutputFault {
    std::uint64_t frames = 0;  // still to silence
    // Frames to play after the silence before the underflow is reported; none once reported.
    std::optional<std::uint64_t> report_after;
};

// A stretch of a stream's clock from `at` seconds after its start, at which it had produced
// `frames` frames: it runs off by `ppm` there, changing by `per_sec` ppm a second.
struct ClockPiece {
    double at = 0.0;
    double frames = 0.0;
    double ppm = 0.0;
    double per_sec = 0.0;
};

// Owned by its FakeStream, while World::streams holds a plain pointer to it. The pointer has to
// leave that list, under the world's lock, before the record is destroyed.
struct StreamRec {
    std::size_t host = 0;
    std::string raw_id;
    std::string device_id;
    Direction direction = Direction::Input;
    StreamConfig config;
    InputData input;
    OutputData output;
    ErrorCallback error;
    std::uint64_t serial = 0;
    bool started = false;
    // Set by fail_streams for an error that ends the stream. Nothing clears it, so the stream gets
    // no more callbacks even if a device with the same id is added again.
    bool stopped = false;
    std::int64_t start_ns = 0;
    double ppm = 0.0;
    // Empty while the clock keeps the rate it started at; else its pieces, oldest first.
    std::vector<ClockPiece> bends;
    std::uint64_t frames = 0;  // frames produced since the start (delivered or dropped)
    // Fixed when the stream is built; a later set_block does not change it.
    std::size_t block_frames = 0;
    std::vector<std::uint8_t> block;  // one block in the stream's format
    std::vector<float> ring;          // output streams: what they played, interleaved
    std::size_t ring_frames = 0;
};

// `mu` guards everything down to `watch_error`. Because the stream callbacks run while it is held
// and the mutex is not recursive, a callback must not call a FakeWorld method that locks it, nor
// build, play or destroy a stream.
struct World {
    mutable std::mutex mu;
    std::array<HostState, 2> hosts;
    std::vector<Route> routes;
    // The transparent comparison lets the maps be searched with a string_view without making a
    // string.
    std::map<std::string, InputState, std::less<>> inputs;
    std::map<std::string, OutputFault, std::less<>> silenced;
    std::vector<StreamRec*> streams;
    // World time in nanoseconds, starting at zero. It moves in advance_to and nowhere else.
    std::int64_t now_ns = 0;
    std::chrono::nanoseconds block{std::chrono::milliseconds(10)};
    // Not owned: it has to outlive its use here or be detached by attaching null.
    ManualClock* clock = nullptr;
    // Grows with each stream built, so the highest serial marks the newest one for last_config and
    // played.
    std::uint64_t next_serial = 0;
    std::optional<std::string> watch_error;

    // Watches have a lock of their own: a wake never runs under the world's lock.
    std::mutex watch_mu;
    std::map<std::uint64_t, WatchWake> watches;
    std::uint64_t next_watch = 0;

    // Builds the key that routes, input states, output faults and streams share, such as
    // "pulse:fake_out" for the raw id "fake_out".
    std::string device_id(std::size_t host, std::string_view raw) const {
        std::string id(proto::kAudioHosts[host].id_text);
        id += ':';
        id += raw;
        return id;
    }

    // Returns a pointer into the device vector, good only while the lock is held and no device is
    // added or removed. With duplicate raw ids the first one is found.
    FakeDevice* find(std::size_t host, std::string_view raw) {
        for (FakeDevice& d : hosts[host].devices) {
            if (d.raw_id == raw) return &d;
        }
        return nullptr;
    }

    // Wakes run under `watch_mu`, so a wake must not create or destroy a watch. Callers release
    // `mu` first, which leaves a wake free to open a host and list its devices.
    void wake_all(WatchNote note = WatchNote::Changed) {
        std::lock_guard lock(watch_mu);
        for (auto& [key, wake] : watches)
            wake(note);
    }

    // The frames a bent clock has produced `secs` after its stream's start (fractional).
    static double bent_frames(const StreamRec& s, double secs) {
        // Finds the first piece that starts after `secs`; the one before it covers that moment.
        // There is such a piece for every time from zero on, because bend puts the first one at
        // zero.
        auto it = std::upper_bound(s.bends.begin(), s.bends.end(), secs,
                                   [](double v, const ClockPiece& p) { return v < p.at; });
        const ClockPiece& p = *std::prev(it);
        const double d = secs - p.at;
        // The rate integrated over the piece. At 48000, a ramp from 0 to 100 ppm over 10 s has
        // `per_sec` 10 and adds 0.5 · 10 · 100 = 500 ppm-seconds, which is 24 frames: 480024
        // instead of 480000.
        return p.frames + s.config.rate * (d + 1e-6 * (p.ppm * d + 0.5 * p.per_sec * d * d));
    }

    // When a bent clock produces frame `m`, in seconds after its stream's start.
    static double bent_time(const StreamRec& s, double m) {
        // Searches by frame count rather than by time, which works because the pieces' counts rise
        // along with their start times.
        auto it = std::upper_bound(s.bends.begin(), s.bends.end(), m,
                                   [](double v, const ClockPiece& p) { return v < p.frames; });
        const ClockPiece& p = *std::prev(it);
        // rate · (d + 1e-6 (ppm d + per_sec d² / 2)) = m − frames, solved for d.
        const double a = 0.5e-6 * s.config.rate * p.per_sec;
        const double b = s.config.rate * (1.0 + 1e-6 * p.ppm);
        const double c = m - p.frames;
        // The quadratic's root written with the square root in the denominator. A steady piece has
        // a = 0, where the usual form would divide by zero and this one gives c / b. The max keeps
        // rounding from putting a negative number under the root.
        return p.at + 2.0 * c / (b + std::sqrt(std::max(b * b + 4.0 * a * c, 0.0)));
    }

    // From world time `t` on, the stream's clock moves from the rate it runs at to `ppm` over
    // `over_secs`.
    static void bend(StreamRec& s, std::int64_t t, double ppm, double over_secs) {
        const double secs = static_cast<double>(t - s.start_ns) * 1e-9;
        // The first bend records the rate held since the start as a piece at zero, so that earlier
        // frames keep their times.
        if (s.bends.empty()) s.bends.push_back({.ppm = s.ppm});
        // Pieces that begin now or later belong to a ramp still under way, which the new bend
        // replaces. The first piece stays whatever its time.
        while (s.bends.size() > 1 && s.bends.back().at >= secs)
            s.bends.pop_back();
        const ClockPiece& last = s.bends.back();
        // The rate reached so far, possibly in the middle of a ramp: going from 0 to 100 ppm over
        // 10 s and bent again after 4 s, the new piece starts at 40. `now` and `frames` are worked
        // out before the push_back below, which may move the vector and leave `last` dangling.
        const double now = last.ppm + last.per_sec * (secs - last.at);
        const double frames = bent_frames(s, secs);
        if (over_secs > 0.0) {
            s.bends.push_back(
                {.at = secs, .frames = frames, .ppm = now, .per_sec = (ppm - now) / over_secs});
            // The steady piece after the ramp. Its frame count is taken from the ramp piece just
            // added, so the count has no step where the two meet.
            s.bends.push_back(
                {.at = secs + over_secs, .frames = bent_frames(s, secs + over_secs), .ppm = ppm});
        } else {
            s.bends.push_back({.at = secs, .frames = frames, .ppm = ppm});
        }
    }

    // Frames a started stream has produced by world time `t`.
    static std::uint64_t frames_at(const StreamRec& s, std::int64_t t) {
        if (t <= s.start_ns) return 0;
        const auto elapsed = static_cast<std::uint64_t>(t - s.start_ns);
        if (!s.bends.empty()) {
            return static_cast<std::uint64_t>(
                std::floor(bent_frames(s, static_cast<double>(elapsed) * 1e-9) + 1e-6));
        }
        if (s.ppm == 0.0) {
            // Exact: whole frames at the nominal rate.
            const std::uint64_t secs = elapsed / 1'000'000'000u;
            // Splitting off the whole seconds keeps the products within 64 bits; elapsed · 48000
            // in one go would overflow after about 107 hours. For 1.5 s at 44100 the sum is 44100
            // + 22050 = 66150.
            const std::uint64_t rest = elapsed % 1'000'000'000u;
            return secs * s.config.rate + rest * s.config.rate / 1'000'000'000u;
        }
        const double f = static_cast<double>(elapsed) * 1e-9 * s.config.rate * (1.0 + s.ppm * 1e-6);
        // A whole count of frames must not come out one short through rounding.
        return static_cast<std::uint64_t>(std::floor(f + 1e-6));
    }

    // One output stream's sample at (fractional) frame `p`, 0 outside what it has played.
    static float read_output(const StreamRec& s, double p, std::uint16_t channel) {
        if (p < 0.0 || channel >= s.config.channels || s.frames == 0) return 0.0f;
        const auto i0 = static_cast<std::uint64_t>(std::floor(p));
        // The output has not played this far yet, or has stopped before it.
        if (i0 >= s.frames) return 0.0f;
        // The frame has already been overwritten in the ring.
        if (i0 + s.ring_frames < s.frames) return 0.0f;
        // A frame's slot is its absolute number modulo the ring size, the same rule by which
        // run_output writes it.
        const auto at = [&](std::uint64_t i) {
            return s.ring[(i % s.ring_frames) * s.config.channels + channel];
        };
        const double frac = p - static_cast<double>(i0);
        // A whole frame position needs no interpolation, so equal clocks and a whole delay pass
        // the played samples on unchanged.
        if (frac == 0.0) return at(i0);
        // Band-limited, as a converter between clocks reads; frames not played yet hold the
        // newest, frames gone from the ring read as silence.
        const auto newest = static_cast<std::int64_t>(s.frames) - 1;
        const auto oldest =
            static_cast<std::int64_t>(s.frames) -
            static_cast<std::int64_t>(std::min<std::uint64_t>(s.frames, s.ring_frames));
        // The interpolation reads 2 · kFractionalHalf frames around `p`, from `lo` to `hi`. Near
        // the start of the stream `lo` can be negative, which is why these are signed.
        const std::int64_t lo = static_cast<std::int64_t>(i0) - (tf::kFractionalHalf - 1);
        const std::int64_t hi = static_cast<std::int64_t>(i0) + tf::kFractionalHalf;
        const auto ring = static_cast<std::int64_t>(s.ring_frames);
        // The test against `oldest` comes first: `oldest` is at least zero, so `lo % ring` is not
        // negative in the branch below.
        if (lo >= oldest && hi <= newest && lo % ring + 2 * tf::kFractionalHalf <= ring) {
            // All taps played and in one piece of the ring: read them in a row, as below.
            const tf::FractionalRows r = tf::fractional_rows(frac);
            const std::size_t step = s.config.channels;
            // Neighbouring frames of one channel lie `step` floats apart, as the ring is
            // interleaved.
            const float* x = &s.ring[static_cast<std::size_t>(lo % ring) * step + channel];
            double sum = 0.0;
            // Each tap's weight is blended between the two table rows `a` and `b` by `r.w`.
            for (std::size_t t = 0; t < 2 * tf::kFractionalHalf; ++t)
                sum += static_cast<double>(r.a[t] + (r.b[t] - r.a[t]) * r.w) * x[t * step];
            return static_cast<float>(sum);
        }
        // The general path, for taps that wrap round the ring's end or fall outside what it holds.
        return tf::read_fractional(static_cast<std::int64_t>(i0), frac, [&](std::int64_t i) {
            if (i < oldest) return 0.0f;
            return at(static_cast<std::uint64_t>(std::min(i, newest)));
        });
    }

    // Computes what input frame `m` hears on one channel: for every route that ends there it finds
    // the matching position in the output's own frames and reads it. Each call moves the route's
    // filter and noise on by one sample, so frames have to be asked for in order.
    float input_sample(const StreamRec& in, std::uint64_t m, std::uint16_t channel, double jump,
                       double moved) {
        float sum = 0.0f;
        for (Route& r : routes) {
            if (r.spec.to_channel != channel || r.spec.to != in.device_id) continue;
            // A jump delays every route into the input, while a moving path leaves the cabled ones
            // where they are.
            const double late = jump + (r.spec.cable ? 0.0 : moved);
            double value = 0.0;
            // All started streams on the route's output device are mixed. Stopped ones are
            // included, since what they played before stopping may still be on its way.
            for (const StreamRec* out : streams) {
                if (out->direction != Direction::Output || !out->started ||
                    out->device_id != r.spec.from) {
                    continue;
                }
                // The output's frames per second of world time, by its own clock.
                const double r_out = out->config.rate * (1.0 + out->ppm * 1e-6);
                // How many frames the output's clock counts between the input's start and its
                // frame `m`. With the input at +100 ppm and both at 48000, input frame 48000 falls
                // on output frame 47995.2, and the slip grows from there.
                const double heard =
                    in.bends.empty()
                        ? static_cast<double>(m) * r_out / (in.config.rate * (1.0 + in.ppm * 1e-6))
                        : bent_time(in, static_cast<double>(m)) * r_out;
                // The first term accounts for the different starting times. If the output started
                // one second before the input, both at 48000 with a delay of 120, input frame 0
                // reads output frame 47880. A negative position lies before the output's start and
                // reads as silence.
                const double p = static_cast<double>(in.start_ns - out->start_ns) * 1e-9 * r_out +
                                 heard - r.spec.delay - late;
                value += read_output(*out, p, r.spec.from_channel);
            }
            // The filter runs even when no output is playing, so that its tail dies away in time.
            float v = static_cast<float>(r.filter(value * r.spec.gain));
            if (r.spec.noise_rms != 0.0f) v += r.next_noise();
            sum += v;
        }
        return sum;
    }

    // Calls the generator block by block up to frame `target` and keeps what was played in the
    // ring. The last block of a step may be shorter than `block_frames`, and an error reported on
    // the way can end the loop.
    void run_output(StreamRec& s, std::uint64_t target) {
        const std::uint16_t ch = s.config.channels;
        auto quiet = silenced.find(s.device_id);
        while (s.frames < target && !s.stopped) {
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(target - s.frames, s.block_frames));
            // How much of this block the underflow silences, counted from the block's start.
            std::size_t lost = 0;
            if (quiet != silenced.end() && quiet->second.frames > 0) {
                lost = static_cast<std::size_t>(std::min<std::uint64_t>(n, quiet->second.frames));
                quiet->second.frames -= lost;
            }
            visit_format(
                s.config.format,
                [&]<SampleFormat F>() {
                    auto* data = reinterpret_cast<RawOf<F>*>(s.block.data());
                    // The buffer starts as silence, so whatever the callback leaves unwritten does
                    // not repeat the previous block.
                    std::fill(data, data + n * ch, from_f32<F>(0.0f));
                    // The callback is given a count of samples, not of frames.
                    s.output(data, n * ch);
                    // Silencing comes after the callback: the generator has moved on, so its
                    // frames are lost and not merely late. The ring below receives the silence
                    // too, and the inputs hear the gap.
                    std::fill(data, data + lost * ch, from_f32<F>(0.0f));
                    for (std::size_t i = 0; i < n; ++i) {
                        float* frame = &s.ring[((s.frames + i) % s.ring_frames) * ch];
                        for (std::uint16_t c = 0; c < ch; ++c)
                            frame[c] = to_f32<F>(data[i * ch + c]);
                    }
                    return 0;
                },
                0);
            s.frames += n;
            if (quiet != silenced.end() && quiet->second.frames == 0 &&
                quiet->second.report_after) {
                std::uint64_t& after = *quiet->second.report_after;
                // Counts the frames played after the silence. With 480-frame blocks, a silence of
                // 480 and a report after 960, the first block is lost, the next two count down 960
                // and 480, and the error comes at the end of the third.
                after -= std::min<std::uint64_t>(after, n - lost);
                if (after == 0) {
                    // Cleared before the error goes out, so an underflow is reported once.
                    quiet->second.report_after.reset();
                    fail_streams(s.device_id, Direction::Output,
                                 StreamError{StreamErrorKind::Xrun, "underflow"}, true);
                }
            }
        }
    }

    // Delivers the frames up to `target`. It relies on the outputs having run to the same world
    // time, because the samples are read from their rings.
    void run_input(StreamRec& s, std::uint64_t target) {
        const std::uint16_t ch = s.config.channels;
        auto state = inputs.find(s.device_id);
        while (s.frames < target && !s.stopped) {
            std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(target - s.frames, s.block_frames));
            if (state != inputs.end() && state->second.drop > 0) {
                // Lost before the callback: the frames pass, nothing is delivered.
                n = static_cast<std::size_t>(std::min<std::uint64_t>(n, state->second.drop));
                state->second.drop -= n;
                // The count moves on although nothing is delivered, so later frames keep their
                // place in time and the callback sees a gap in the signal.
                s.frames += n;
                continue;
            }
            const std::int64_t jump = state != inputs.end() ? state->second.jump : 0;
            // A moving path is where it is at the frame's world time (its nominal rate will do).
            const double ns_per_frame = 1e9 / s.config.rate;
            visit_format(
                s.config.format,
                [&]<SampleFormat F>() {
                    auto* data = reinterpret_cast<RawOf<F>*>(s.block.data());
                    for (std::size_t i = 0; i < n; ++i) {
                        const double moved =
                            state != inputs.end()
                                ? state->second.moved_at(
                                      s.start_ns +
                                      static_cast<std::int64_t>(static_cast<double>(s.frames + i) *
                                                                ns_per_frame))
                                : 0.0;
                        for (std::uint16_t c = 0; c < ch; ++c) {
                            data[i * ch + c] = from_f32<F>(
                                input_sample(s, s.frames + i, c, static_cast<double>(jump), moved));
                        }
                    }
                    s.input(data, n * ch);
                    return 0;
                },
                0);
            s.frames += n;
        }
    }

    // Outputs run before inputs, because an input hears frames played within the same step and
    // they would read as silence if not there yet. A single step should stay within the ring's 10
    // seconds: in a longer one the outputs overwrite frames before the inputs have read them.
    void advance_to(std::int64_t t) {
        for (StreamRec* s : streams) {
            if (s->direction == Direction::Output && s->started && !s->stopped) {
                run_output(*s, frames_at(*s, t));
            }
        }
        for (StreamRec* s : streams) {
            if (s->direction == Direction::Input && s->started && !s->stopped) {
                run_input(*s, frames_at(*s, t));
            }
        }
        now_ns = t;
    }

    // Needs the world's lock held, and calls the error callbacks under it. Streams that have not
    // started are passed over when `only_started` is set; otherwise they can be marked stopped,
    // but their callback stays silent.
    void fail_streams(std::string_view device_id, Direction direction, const StreamError& e,
                      bool only_started) {
        for (StreamRec* s : streams) {
            if (s->device_id != device_id || s->direction != direction || s->stopped) continue;
            if (only_started && !s->started) continue;
            if (s->started && s->error) s->error(e);
            // An error that marks_lost does not count as a loss is reported and the stream runs
            // on.
            if (marks_lost(e.kind)) s->stopped = true;
        }
    }
};

namespace {

// A single range has to match in channels, format and format name, with the rate between its
// limits, both included.
bool fits(const FakeDevice& d, const StreamConfig& c) {
    return std::any_of(d.ranges.begin(), d.ranges.end(), [&](const ConfigRange& r) {
        return r.channels == c.channels && r.format == c.format && r.format_name == c.format_name &&
               r.min_rate <= c.rate && c.rate <= r.max_rate;
    });
}

// The handle a caller holds. It shares ownership of the world, so the lock and the stream list
// outlive it even when the FakeWorld is gone.
class FakeStream final : public Stream {
  public:
    FakeStream(std::shared_ptr<World> world, std::unique_ptr<StreamRec> rec)
        : world_(std::move(world)), rec_(std::move(rec)) {}

    ~FakeStream() override {
        {
            // Waits for an advance in progress, so no callback runs once the destructor has
            // returned.
            std::lock_guard lock(world_->mu);
            auto& all = world_->streams;
            all.erase(std::remove(all.begin(), all.end(), rec_.get()), all.end());
        }
        // The callbacks go outside the lock: their holds may take locks of their own.
        rec_.reset();
    }

    Status<> play() override {
        std::lock_guard lock(world_->mu);
        StreamRec& s = *rec_;
        if (s.started) return Unit{};
        // The device is looked up again, because it may have been removed or given a `play_error`
        // since the stream was built.
        const FakeDevice* d = world_->find(s.host, s.raw_id);
        if (!d || s.stopped) return Err("audio device gone");
        if (d->play_error) return Err(*d->play_error);
        s.started = true;
        // Frames are counted from the present world time, so the first callback comes with the
        // next advance that completes a frame.
        s.start_ns = world_->now_ns;
        s.frames = 0;
        {
            auto it = world_->inputs.find(s.device_id);
            // The clock error is taken once, here. A set_clock_ppm made later reaches the next
            // stream to start, not this one.
            s.ppm = it != world_->inputs.end() ? it->second.ppm : 0.0;
        }
        if (s.direction == Direction::Input) {
            for (Route& r : world_->routes) {
                if (r.spec.to == s.device_id) r.reset();
            }
        }
        return Unit{};
    }

  private:
    std::shared_ptr<World> world_;
    std::unique_ptr<StreamRec> rec_;
};

// Describes the device as it was when its host was opened. The names and ranges come from that
// copy, but build checks the live device, so a device that still shows here may fail to open.
class FakeDeviceRef final : public Device {
  public:
    FakeDeviceRef(std::shared_ptr<World> world, std::size_t host, FakeDevice device)
        : world_(std::move(world)), host_(host), device_(std::move(device)) {}

    Result<std::string> raw_id() const override {
        if (device_.id_unreadable) return Err("device id unreadable");
        return device_.raw_id;
    }

    Result<DeviceDescription> description() const override {
        if (device_.description_unreadable) return Err("device description unreadable");
        return DeviceDescription{device_.name, device_.driver};
    }

    bool serves(Direction d) const override {
        return d == Direction::Input ? device_.input : device_.output;
    }

    std::optional<std::uint16_t> default_channels(Direction d) const override {
        if (!serves(d)) return std::nullopt;
        return device_.default_channels;
    }

    Result<std::vector<ConfigRange>> config_ranges(Direction d) const override {
        if (device_.ranges_error) return Err(*device_.ranges_error);
        std::vector<ConfigRange> ranges;
        // A direction the device does not serve has an empty list, not an error.
        if (!serves(d)) return ranges;
        // As every host does: a range whose minimum exceeds its maximum is no range.
        for (const ConfigRange& r : device_.ranges) {
            if (r.min_rate <= r.max_rate) ranges.push_back(r);
        }
        return ranges;
    }

    Result<std::unique_ptr<Stream>> build_input(const StreamConfig& config, InputData data,
                                                ErrorCallback error) override {
        auto rec = std::make_unique<StreamRec>();
        rec->input = std::move(data);
        return build(Direction::Input, config, std::move(rec), std::move(error));
    }

    Result<std::unique_ptr<Stream>> build_output(const StreamConfig& config, OutputData data,
                                                 ErrorCallback error) override {
        auto rec = std::make_unique<StreamRec>();
        rec->output = std::move(data);
        return build(Direction::Output, config, std::move(rec), std::move(error));
    }

  private:
    // Checks the request against the live device and registers the record. The lock is held
    // throughout, so an advance on another thread cannot meet a half-built stream.
    Result<std::unique_ptr<Stream>> build(Direction direction, const StreamConfig& config,
                                          std::unique_ptr<StreamRec> rec, ErrorCallback error) {
        std::lock_guard lock(world_->mu);
        const FakeDevice* d = world_->find(host_, device_.raw_id);
        if (!d) return Err("audio device gone");
        if (!(direction == Direction::Input ? d->input : d->output)) {
            return Err("the device has no such direction");
        }
        if (d->build_error) return Err(*d->build_error);
        if (config.channels == 0 || config.rate == 0 || !fits(*d, config)) {
            return Err("stream configuration not supported");
        }
        rec->host = host_;
        rec->raw_id = d->raw_id;
        rec->device_id = world_->device_id(host_, d->raw_id);
        rec->direction = direction;
        rec->config = config;
        rec->error = std::move(error);
        rec->serial = world_->next_serial++;
        const std::size_t bytes = std::max<std::size_t>(sample_bytes(config.format), 1);
        const auto block_ns = static_cast<std::uint64_t>(world_->block.count());
        // A block is the world's block time in frames: 10 ms at 48000 makes 480, at 44100 it makes
        // 441. A block time too short for one frame still gives 1, without which the run loops
        // would not move forward.
        const std::uint64_t wanted =
            std::max<std::uint64_t>(config.rate * block_ns / 1'000'000'000u, 1);
        rec->block_frames = static_cast<std::size_t>(
            std::min<std::uint64_t>(wanted, max_block_frames(config.rate)));
        rec->block.assign(rec->block_frames * config.channels * bytes, 0);
        if (direction == Direction::Output) {
            // Only outputs need a ring; at 48000 with two channels it takes 960000 floats.
            rec->ring_frames = static_cast<std::size_t>(config.rate * kRingSeconds);
            rec->ring.assign(rec->ring_frames * config.channels, 0.0f);
        }
        StreamRec* raw = rec.get();
        // The list gets a plain pointer; FakeStream takes the record over and removes the pointer
        // again in its destructor.
        world_->streams.push_back(raw);
        return std::unique_ptr<Stream>(new FakeStream(world_, std::move(rec)));
    }

    std::shared_ptr<World> world_;
    std::size_t host_;
    FakeDevice device_;
};

// Works from the copy of the host's state made at opening and so needs no lock. Seeing new
// devices, defaults or list errors takes a newly opened host.
class FakeHost final : public Host {
  public:
    FakeHost(std::shared_ptr<World> world, std::size_t index, HostState state)
        : world_(std::move(world)), index_(index), state_(std::move(state)) {}

    Result<std::vector<DeviceRef>> devices() override {
        if (state_.list_error) return Err(*state_.list_error);
        std::vector<DeviceRef> all;
        for (const FakeDevice& d : state_.devices) {
            all.push_back(std::make_shared<FakeDeviceRef>(world_, index_, d));
        }
        return all;
    }

    // The error set for this direction comes first; after that the base class does the listing,
    // which gives a direction a way to fail while the full list still works.
    Result<std::vector<DeviceRef>> devices(Direction direction) override {
        const auto& error =
            direction == Direction::Input ? state_.input_list_error : state_.output_list_error;
        if (error) return Err(*error);
        return Host::devices(direction);
    }

    // No default set, or one that is not listed or does not serve the direction, gives an empty
    // reference and not an error.
    Result<DeviceRef> default_device(Direction direction) override {
        const auto& wanted =
            direction == Direction::Input ? state_.default_input : state_.default_output;
        if (!wanted) return DeviceRef{};
        for (const FakeDevice& d : state_.devices) {
            const bool serves = direction == Direction::Input ? d.input : d.output;
            if (serves && d.raw_id == *wanted) {
                return DeviceRef(std::make_shared<FakeDeviceRef>(world_, index_, d));
            }
        }
        return DeviceRef{};
    }

  private:
    std::shared_ptr<World> world_;
    std::size_t index_;
    HostState state_;
};

class FakeWatch final : public DeviceWatch {
  public:
    FakeWatch(std::shared_ptr<World> world, std::uint64_t key)
        : world_(std::move(world)), key_(key) {}
    // Waits for a wake in progress; once the destructor has returned, this watch's callback is not
    // called again.
    ~FakeWatch() override {
        std::lock_guard lock(world_->watch_mu);
        world_->watches.erase(key_);
    }

  private:
    std::shared_ptr<World> world_;
    std::uint64_t key_;
};

class FakeLayer final : public Layer {
  public:
    explicit FakeLayer(std::shared_ptr<World> world) : world_(std::move(world)) {}

    Result<std::unique_ptr<Host>> open_host(std::size_t index) override {
        if (index >= proto::kAudioHosts.size())
            return Err("no audio host " + std::to_string(index));
        std::lock_guard lock(world_->mu);
        const HostState& h = world_->hosts[index];
        if (h.open_error) return Err(*h.open_error);
        return std::unique_ptr<Host>(new FakeHost(world_, index, h));
    }

    // `mu` is released before `watch_mu` is taken. The two locks are not held together, so their
    // order cannot cause a deadlock.
    Result<std::unique_ptr<DeviceWatch>> watch_devices(WatchWake wake) override {
        {
            std::lock_guard lock(world_->mu);
            if (world_->watch_error) return Err(*world_->watch_error);
        }
        std::lock_guard lock(world_->watch_mu);
        const std::uint64_t key = world_->next_watch++;
        world_->watches.emplace(key, std::move(wake));
        return std::unique_ptr<DeviceWatch>(new FakeWatch(world_, key));
    }

  private:
    std::shared_ptr<World> world_;
};

}  // namespace

// The real-time driver's thread and its stop signal.
struct Driver {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::thread thread;
};

}  // namespace detail

FakeDevice FakeDevice::simple(std::string raw_id, Direction direction, std::uint16_t channels,
                              std::uint32_t rate, SampleFormat format) {
    FakeDevice d;
    // Copied before the next line moves the string away.
    d.name = raw_id;
    d.raw_id = std::move(raw_id);
    d.input = direction == Direction::Input;
    d.output = direction == Direction::Output;
    d.default_channels = channels;
    ConfigRange r;
    r.channels = channels;
    r.min_rate = rate;
    r.max_rate = rate;
    r.format = format;
    d.ranges.push_back(r);
    return d;
}

FakeWorld::FakeWorld()
    : world_(std::make_shared<detail::World>()),
      layer_(std::make_unique<detail::FakeLayer>(world_)) {}

FakeWorld::~FakeWorld() {
    // The driver's thread calls advance on this object, so it has to end before any member is
    // destroyed.
    stop_realtime();
}

Layer& FakeWorld::layer() {
    return *layer_;
}

// A host index out of range throws, through `at`. The wake comes after the lock is released, since
// a watcher may list the devices at once, and changes to hosts other than kPulse wake nobody.
void FakeWorld::add_device(std::size_t host, FakeDevice device) {
    {
        std::lock_guard lock(world_->mu);
        world_->hosts.at(host).devices.push_back(std::move(device));
    }
    if (host == kPulse) world_->wake_all();
}

bool FakeWorld::remove_device(std::size_t host, std::string_view raw_id) {
    {
        std::lock_guard lock(world_->mu);
        auto& devices = world_->hosts.at(host).devices;
        const auto it = std::find_if(devices.begin(), devices.end(),
                                     [&](const FakeDevice& d) { return d.raw_id == raw_id; });
        if (it == devices.end()) return false;
        const std::string id = world_->device_id(host, raw_id);
        // Streams that were built but not started are ended too, hence the false below: play then
        // fails with "audio device gone" even if the device returns.
        const StreamError gone{StreamErrorKind::DeviceNotAvailable, "device removed"};
        world_->fail_streams(id, Direction::Input, gone, false);
        world_->fail_streams(id, Direction::Output, gone, false);
        devices.erase(it);
    }
    if (host == kPulse) world_->wake_all();
    return true;
}

// `change` runs under the world's lock and must not call back into the world. No watch is woken;
// notify does that when it is wanted.
bool FakeWorld::change_device(std::size_t host, std::string_view raw_id,
                              const std::function<void(FakeDevice&)>& change) {
    std::lock_guard lock(world_->mu);
    FakeDevice* d = world_->find(host, raw_id);
    if (!d) return false;
    change(*d);
    return true;
}

void FakeWorld::set_default(std::size_t host, Direction direction,
                            std::optional<std::string> raw_id) {
    {
        std::lock_guard lock(world_->mu);
        auto& h = world_->hosts.at(host);
        (direction == Direction::Input ? h.default_input : h.default_output) = std::move(raw_id);
    }
    if (host == kPulse) world_->wake_all();
}

void FakeWorld::set_open_error(std::size_t host, std::optional<std::string> error) {
    std::lock_guard lock(world_->mu);
    world_->hosts.at(host).open_error = std::move(error);
}

// Hosts already open keep the state they were opened with, so the error shows in hosts opened from
// now on. An empty optional clears it.
void FakeWorld::set_list_error(std::size_t host, std::optional<std::string> error) {
    std::lock_guard lock(world_->mu);
    world_->hosts.at(host).list_error = std::move(error);
}

void FakeWorld::set_list_error(std::size_t host, Direction direction,
                               std::optional<std::string> error) {
    std::lock_guard lock(world_->mu);
    auto& h = world_->hosts.at(host);
    (direction == Direction::Input ? h.input_list_error : h.output_list_error) = std::move(error);
}

void FakeWorld::set_watch_error(std::optional<std::string> error) {
    std::lock_guard lock(world_->mu);
    world_->watch_error = std::move(error);
}

// Wakes every watch without anything having changed.
void FakeWorld::notify(WatchNote note) {
    world_->wake_all(note);
}

void FakeWorld::connect(FakeRoute route) {
    detail::Route r;
    if (route.b.empty()) route.b = {1.0};
    // An empty denominator, or one whose first coefficient is zero, is replaced whole, so the
    // filter has no feedback then.
    if (route.a.empty() || route.a[0] == 0.0) route.a = {1.0};
    // The sizes filter() relies on: three values in `b` need three past inputs, two in `a` need
    // one past output.
    r.x.assign(route.b.size(), 0.0);
    r.y.assign(route.a.size() > 1 ? route.a.size() - 1 : 0, 0.0);
    r.spec = std::move(route);
    std::lock_guard lock(world_->mu);
    // Each route its own noise, so that two noisy routes are not the same noise.
    r.noise ^= static_cast<std::uint32_t>(world_->routes.size() + 1) * 0x9E3779B9u;
    world_->routes.push_back(std::move(r));
}

void FakeWorld::clear_routes() {
    std::lock_guard lock(world_->mu);
    world_->routes.clear();
}

void FakeWorld::set_clock_ppm(std::string_view input_id, double ppm) {
    std::lock_guard lock(world_->mu);
    world_->inputs[std::string(input_id)].ppm = ppm;
}

// Streams running on the input glide to the new rate from the present world time, and later
// streams start at it. An `over` of zero or less changes the rate at once.
void FakeWorld::bend_clock(std::string_view input_id, double ppm, std::chrono::nanoseconds over) {
    std::lock_guard lock(world_->mu);
    world_->inputs[std::string(input_id)].ppm = ppm;
    for (detail::StreamRec* s : world_->streams) {
        if (s->device_id == input_id && s->direction == Direction::Input && s->started &&
            !s->stopped) {
            detail::World::bend(*s, world_->now_ns, ppm,
                                std::chrono::duration<double>(over).count());
        }
    }
}

// Adds to what is still to be dropped. The loss begins with the next frames the input produces, or
// waits until a stream runs.
void FakeWorld::drop_frames(std::string_view input_id, std::uint64_t frames) {
    std::lock_guard lock(world_->mu);
    world_->inputs[std::string(input_id)].drop += frames;
}

// Silences the next `frames` frames of the output. Without `reported_after` the error goes out at
// once, on the calling thread and before the silence is played; with it, run_output reports once
// that many frames have followed the silence.
void FakeWorld::underflow(std::string_view output_id, std::uint64_t frames,
                          std::optional<std::uint64_t> reported_after) {
    std::lock_guard lock(world_->mu);
    detail::OutputFault& fault = world_->silenced[std::string(output_id)];
    fault.frames += frames;
    if (reported_after) {
        fault.report_after = *reported_after;
        return;
    }
    world_->fail_streams(output_id, Direction::Output,
                         StreamError{StreamErrorKind::Xrun, "underflow"}, true);
}

// Adds to the lasting offset. A route's delay plus the jump should not fall below zero: at equal
// clocks the input would then ask for output frames not played yet, which read as silence.
void FakeWorld::jump(std::string_view input_id, std::int64_t frames) {
    std::lock_guard lock(world_->mu);
    world_->inputs[std::string(input_id)].jump += frames;
}

void FakeWorld::move_path(std::string_view input_id, double frames, std::chrono::nanoseconds over) {
    std::lock_guard lock(world_->mu);
    detail::InputState& in = world_->inputs[std::string(input_id)];
    const std::int64_t now = world_->now_ns;
    // Takes in what the current move has covered so far, before its times are overwritten; the
    // rest of that move is abandoned. A move of 48 frames cut off halfway by one of -24 goes from
    // 24 to 0.
    in.moved = in.moved_at(now);
    in.move_from_ns = now;
    in.move_to_ns = now + std::max<std::int64_t>(over.count(), 0);
    // A move without duration is made at once, which also avoids dividing by zero below.
    if (in.move_to_ns == now) {
        in.moved += frames;
        in.move_per_ns = 0.0;
    } else {
        in.move_per_ns = frames / static_cast<double>(in.move_to_ns - now);
    }
}

void FakeWorld::fail(std::string_view device_id, Direction direction, StreamErrorKind kind,
                     std::string text) {
    std::lock_guard lock(world_->mu);
    world_->fail_streams(device_id, direction, StreamError{kind, std::move(text)}, true);
}

// Applies to streams built from now on.
void FakeWorld::set_block(std::chrono::nanoseconds block) {
    std::lock_guard lock(world_->mu);
    world_->block = std::max(block, std::chrono::nanoseconds(1));
}

void FakeWorld::advance(std::chrono::nanoseconds step) {
    ManualClock* clock = nullptr;
    {
        std::lock_guard lock(world_->mu);
        if (step.count() > 0) world_->advance_to(world_->now_ns + step.count());
        clock = world_->clock;
    }
    // The clock moves after the streams and outside the lock, so whoever reads the new time finds
    // the audio up to it already delivered.
    if (clock && step.count() > 0) clock->advance(step);
}

std::chrono::nanoseconds FakeWorld::now() const {
    std::lock_guard lock(world_->mu);
    return std::chrono::nanoseconds(world_->now_ns);
}

void FakeWorld::attach_clock(ManualClock* clock) {
    std::lock_guard lock(world_->mu);
    world_->clock = clock;
}

void FakeWorld::start_realtime(std::chrono::milliseconds period) {
    // A second start is ignored, together with its period.
    if (driver_) return;
    driver_ = std::make_unique<detail::Driver>();
    detail::Driver* d = driver_.get();
    d->thread = std::thread([this, d, period] {
        auto last = std::chrono::steady_clock::now();
        std::unique_lock lock(d->mu);
        while (!d->cv.wait_for(lock, period, [&] { return d->stop; })) {
            // The driver's lock is free while the world advances, so stop_realtime can set its
            // flag without waiting for the callbacks.
            lock.unlock();
            const auto now = std::chrono::steady_clock::now();
            // Advances by the time that really passed and not by `period`, so late wake-ups do not
            // add up to a lag.
            advance(now - last);
            last = now;
            lock.lock();
        }
    });
}

// Must not be called from a stream callback the driver is running, because the thread would be
// joining itself. Without a driver it does nothing.
void FakeWorld::stop_realtime() {
    if (!driver_) return;
    {
        std::lock_guard lock(driver_->mu);
        // Set under the lock, so the thread cannot miss it between testing the flag and going to
        // sleep.
        driver_->stop = true;
    }
    driver_->cv.notify_all();
    driver_->thread.join();
    driver_.reset();
}

std::size_t FakeWorld::running_streams(std::string_view device_id, Direction direction) const {
    std::lock_guard lock(world_->mu);
    return static_cast<std::size_t>(
        std::count_if(world_->streams.begin(), world_->streams.end(), [&](const auto* s) {
            return s->device_id == device_id && s->direction == direction && s->started &&
                   !s->stopped;
        }));
}

// Takes the newest stream that still exists, whether or not it has been started, and gives nothing
// when there is none.
std::optional<StreamConfig> FakeWorld::last_config(std::string_view device_id,
                                                   Direction direction) const {
    std::lock_guard lock(world_->mu);
    const detail::StreamRec* newest = nullptr;
    for (const auto* s : world_->streams) {
        if (s->device_id == device_id && s->direction == direction &&
            (!newest || s->serial > newest->serial)) {
            newest = s;
        }
    }
    if (!newest) return std::nullopt;
    return newest->config;
}

// Returns the last `frames` samples the newest started output played, oldest first. There are
// fewer when the stream has played less or the ring holds less, and none for a channel the stream
// lacks.
std::vector<float> FakeWorld::played(std::string_view device_id, std::uint16_t channel,
                                     std::size_t frames) const {
    std::lock_guard lock(world_->mu);
    const detail::StreamRec* newest = nullptr;
    for (const auto* s : world_->streams) {
        if (s->device_id == device_id && s->direction == Direction::Output && s->started &&
            (!newest || s->serial > newest->serial)) {
            newest = s;
        }
    }
    std::vector<float> out;
    if (!newest || channel >= newest->config.channels) return out;
    const std::uint64_t have = std::min<std::uint64_t>(newest->frames, newest->ring_frames);
    const std::uint64_t n = std::min<std::uint64_t>(frames, have);
    for (std::uint64_t i = newest->frames - n; i < newest->frames; ++i) {
        out.push_back(newest->ring[(i % newest->ring_frames) * newest->config.channels + channel]);
    }
    return out;
}

FakeWorld& process_world() {
    // Destroyed at exit like any static, which stops its driver before the statics made before it
    // (the logs among them) go.
    static FakeWorld world;
    // Initialising a local static runs the setup once, even when several threads make the first
    // call together.
    static const bool ready = [] {
        FakeWorld* w = &world;
        w->add_device(kPulse, FakeDevice::simple("fake_out", Direction::Output, 2, 48000));
        w->add_device(kPulse, FakeDevice::simple("fake_in", Direction::Input, 2, 48000));
        w->change_device(kPulse, "fake_out", [](FakeDevice& d) { d.name = "Fake output"; });
        w->change_device(kPulse, "fake_in", [](FakeDevice& d) { d.name = "Fake input"; });
        w->set_default(kPulse, Direction::Output, "fake_out");
        w->set_default(kPulse, Direction::Input, "fake_in");
        // Both input channels hear output channel 0: channel 1 directly at full level, channel 0
        // at half level and 120 frames later, which is 2.5 ms at 48000.
        w->connect(FakeRoute{
            .from = "pulse:fake_out", .from_channel = 0, .to = "pulse:fake_in", .to_channel = 1});
        w->connect(FakeRoute{.from = "pulse:fake_out",
                             .from_channel = 0,
                             .to = "pulse:fake_in",
                             .to_channel = 0,
                             .delay = 120.0,
                             .gain = 0.5f});
        // Started last, so the driver's first step finds the devices and routes in place.
        w->start_realtime();
        return true;
    }();
    (void)ready;
    return world;
}

}  // namespace kv::audio::fake
