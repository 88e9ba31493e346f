/*
 * Keeps the plots on the page up to date from one endless task. Each turn waits for an engine
 * frame or a short tick, gathers the current state into a PassInput, and lets PlotLoop::pass work
 * out the attribute values to send and the signals to write back. The level view and the transfer
 * view have separate passes, and each resets the other's cache so that a change of view draws
 * afresh. Curves are rebuilt only when something they depend on changed, and usually only changed
 * attributes are sent. The batches are views into the loop's own vectors, so they must be sent
 * before the next pass.
 */
#include "ui/window/plot_loop.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "dravik/channels.hpp"
#include "strip/average.hpp"
#include "strip/design.hpp"
#include "strip/predict.hpp"
#include "strip/target.hpp"
#include "tf/complex.hpp"
#include "ui/panels/strip_access.hpp"
#include "ui/plot/detail/path_text.hpp"
#include "ui/plot/ids.hpp"
#include "ui/plot/paths.hpp"
#include "ui/plot/spectrum.hpp"
#include "ui/window/derived.hpp"
#include "ui/window/plot_inputs.hpp"
#include "util/number_text.hpp"

namespace kv::ui::window {

using plot::PlotUpdate;
using tf::Point;

namespace {

// The tick is the longest wait for a frame, and the refresh interval counts passes, not time. With
// no frames coming, ten passes take about 330 ms; frames that arrive sooner than the tick make it
// shorter.
constexpr auto kTick = std::chrono::milliseconds(33);
constexpr std::uint32_t kRefreshEvery = 10;
constexpr float kMinIrMs = 40.0f;

// ---- readouts at display precision

// A value as displayed with `scale` steps per unit; not finite reads as no value.
std::optional<std::int64_t> shown_as(float v, double scale) {
    // Two values that are both not finite compare equal, so a reading stuck at NaN does not count
    // as a change on each pass.
    if (!std::isfinite(v)) return std::nullopt;
    const double r = std::nearbyint(static_cast<double>(v) * scale);
    // Clamped before the cast, because converting a floating value outside the integer's range is
    // undefined. At scale 10, -23.46 becomes -235, the same as -23.52.
    return static_cast<std::int64_t>(std::clamp(r, -9.0e15, 9.0e15));
}

bool same_levels(float a, float b, double scale) {
    return shown_as(a, scale) == shown_as(b, scale);
}

template <std::size_t N>
bool same_levels(const std::array<float, N>& a, const std::array<float, N>& b, double scale) {
    for (std::size_t i = 0; i < N; ++i)
        if (!same_levels(a[i], b[i], scale)) return false;
    return true;
}

// ---- the fingerprint of a batch: a 64-bit hash, eight bytes a step

class Hasher {
  public:
    void bytes(std::string_view s) {
        std::size_t i = 0;
        for (; i + 8 <= s.size(); i += 8) {
            std::uint64_t w;
            // Copied with memcpy because the text need not be aligned for an eight-byte read.
            std::memcpy(&w, s.data() + i, 8);
            mix(w);
        }
        // The rest, zero to seven bytes, is mixed in even when empty. The length goes into the top
        // byte, so that texts differing only in trailing zero bytes, or in how neighbouring fields
        // are split, do not feed the same words. A text of 19 bytes makes two full words and a
        // tail of three bytes.
        std::uint64_t tail = 0;
        std::memcpy(&tail, s.data() + i, s.size() - i);
        mix(tail ^ (static_cast<std::uint64_t>(s.size()) << 56));
    }
    void word(std::uint64_t w) { mix(w); }
    std::uint64_t value() const { return h_ ^ (h_ >> 31); }

  private:
    void mix(std::uint64_t w) {
        // The multiplication carries changes only towards higher bits; the shift after it folds
        // those back into the low ones, so the next word meets a state that is mixed throughout.
        h_ = (h_ ^ w) * 0x9E3779B97F4A7C15ull;
        h_ ^= h_ >> 29;
    }
    std::uint64_t h_ = 0xCBF29CE484222325ull;
};

std::uint64_t fingerprint(std::span<const PlotUpdate> batch, std::uint8_t skeleton) {
    Hasher h;
    h.word(batch.size());
    for (const PlotUpdate& u : batch) {
        h.bytes(u.id);
        h.bytes(u.attr);
        h.bytes(u.value);
    }
    // The skeleton is part of the hash, so showing or hiding a panel gives a new fingerprint even
    // when all the values are the same.
    h.word(skeleton);
    return h.value();
}

// What decides which elements the transfer plot's render makes, besides the curves' ids (which
// the batch carries): the panels shown, and the fill strip, shown while the snapshot runs. A
// render that makes an element anew leaves it empty: it needs every value again.
std::uint8_t skeleton_of(const PassInput& in) {
    const settings::Settings& s = in.settings;
    // One bit for each flag, from the impulse response in bit 0 to the running state in bit 5.
    // With only the impulse response and magnitude shown during a run the value is 1 + 4 + 32 =
    // 37.
    return static_cast<std::uint8_t>(s.show_ir | s.show_coh << 1 | s.show_mag << 2 |
                                     s.show_phase << 3 | s.show_rta << 4 |
                                     in.snapshot.running << 5);
}

// ---- curves

std::vector<Point> shifted(std::span<const Point> points, float db) {
    std::vector<Point> out(points.begin(), points.end());
    if (db != 0.0f)
        for (Point& p : out)
            p.mag_db += db;
    return out;
}

const std::vector<Point>& display_points(project::Trace& trace) {
    // Fills the trace's own point list on first use, so it needs a trace that may be changed. Here
    // those are the predicted copies, not the project's traces.
    if (trace.points.empty()) trace.refresh_points();
    return trace.points;
}

// The seats' average: one point per grid frequency of the confidence-weighted average, moved by
// `offset_db`; coherence 1 where any trace weighed, 0 (a gap) elsewhere.
std::vector<Point> average_points(std::span<const project::Trace> traces, float offset_db) {
    if (traces.empty()) return {};
    const strip::PositionAverage avg = strip::weighted_average(traces);
    std::vector<Point> out;
    out.reserve(avg.freq.size());
    for (std::size_t i = 0; i < avg.freq.size(); ++i)
        out.push_back({avg.freq[i], avg.level_db[i] + offset_db, 0.0f,
                       avg.confidence[i] > 0.0f ? 1.0f : 0.0f});
    return out;
}

float median(std::vector<float>& v) {
    // Sorts the caller's vector in place and needs at least one value. {1, 2, 6} gives 2, and {1,
    // 2, 6, 7} gives 4.
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) * 0.5f;
}

// Predicted or seat-average curve from the seat list (nothing without one).
void seat_curves(const PassInput& in, bool live, std::optional<std::vector<Point>>& sum,
                 std::optional<std::vector<Point>>& average) {
    const SeatAverage* seats = in.seat_average;
    if (!seats) return;
    const std::span<const std::vector<float>> no_corrections;
    auto predicted = [&](std::size_t trace, bool mark, bool eq) {
        return strip::predicted_trace(in.traces, in.design, no_corrections, in.sources, trace, mark,
                                      eq);
    };
    // Stopped, with Predicted shown and a position picked, only the first seat at that position is
    // drawn, with EQ. It is moved to the common level: an average level of 80 and a seat level of
    // 76 shift it by 4 dB. The return stands even when the prediction fails, so no average appears
    // in its place. If no seat has the position, the average below is built instead.
    if (in.predicted_shown && !live && in.trace_list_pick) {
        for (const state::SeatLevel& seat : seats->seats) {
            if (seat.position != *in.trace_list_pick) continue;
            if (auto t = predicted(seat.trace, false, true))
                sum = shifted(display_points(*t), seats->level - seat.level);
            return;
        }
    }
    // Two parallel lists, the ticked seats without EQ and with it. Index k must mean the same seat
    // in both.
    std::vector<project::Trace> a_traces;
    std::vector<project::Trace> b_traces;
    for (const state::SeatLevel& seat : seats->seats) {
        if (!seat.ticked || seat.trace >= in.traces.size()) continue;
        auto a = predicted(seat.trace, true, false);
        if (!a) continue;
        auto b = predicted(seat.trace, true, true);
        // The points are made now because the median loop below reads them directly from the
        // lists.
        display_points(*a);
        if (b) display_points(*b);
        a_traces.push_back(std::move(*a));
        // A failed prediction leaves an empty trace as a placeholder, which keeps the indexes
        // aligned. Having no points, it adds no difference below.
        b_traces.push_back(b ? std::move(*b) : project::Trace{});
    }
    std::vector<Point> avg = average_points(a_traces, seats->level);
    std::vector<float> diffs;
    // The average is made without EQ, and at each frequency the median of the seats' EQ gains is
    // then added. Gains of 2, 3 and 9 dB add 3 dB, so one odd seat does not pull the curve. Seats
    // without coherence at this point are left out; if none remains, the average stays as it was.
    for (std::size_t i = 0; i < avg.size(); ++i) {
        diffs.clear();
        for (std::size_t k = 0; k < a_traces.size(); ++k) {
            const auto& ap = a_traces[k].points;
            const auto& bp = b_traces[k].points;
            if (i >= ap.size() || i >= bp.size() || !(ap[i].coherence > 0.0f)) continue;
            const float d = bp[i].mag_db - ap[i].mag_db;
            if (std::isfinite(d)) diffs.push_back(d);
        }
        if (!diffs.empty()) avg[i].mag_db += median(diffs);
    }
    // With no seat ticked this is an empty curve rather than no value.
    average = std::move(avg);
}

std::vector<Point> grid_curve(const std::vector<tf::Complex>& response) {
    std::vector<tf::GridValue> values(response.size());
    for (std::size_t i = 0; i < response.size(); ++i)
        values[i] = {response[i].real(), response[i].imag(), 1.0f};
    return tf::points_from_grid(values);
}

std::vector<Point> eq_points(const project::Source& strip, const std::string& zone) {
    const auto& grid = tf::log_grid();
    std::vector<tf::Complex> out(grid.size());
    strip::response_curve(strip, zone, grid, out);
    return grid_curve(out);
}

std::vector<Point> xover_points(const project::Source& strip) {
    const auto& grid = tf::log_grid();
    std::vector<tf::Complex> out(grid.size());
    // The two filters' responses are multiplied as complex values, so their levels in dB and their
    // phases add up.
    for (std::size_t i = 0; i < grid.size(); ++i)
        out[i] = strip::filter_response(strip.hp, grid[i], false) *
                 strip::filter_response(strip.lp, grid[i], true);
    return grid_curve(out);
}

const project::Source* find_strip(const std::vector<project::Source>& design,
                                  const std::string& name) {
    // The first strip of that name wins. The pointer leads into the caller's list and holds only
    // while that list is unchanged.
    for (const auto& s : design)
        if (s.name == name) return &s;
    return nullptr;
}

}  // namespace

// ---- pure helpers

std::optional<std::size_t> excluded_trace(bool live, bool predicted_shown,
                                          std::optional<std::size_t> trace_mark) {
    // When stopped without Predicted, the marked trace stands in the live curve's place, so it is
    // left out of the overlays instead of being drawn twice.
    if (live || predicted_shown) return std::nullopt;
    return trace_mark;
}

namespace {

// A source's colour number: its place in the project's source list, of four colours.
std::size_t source_colour(const std::vector<std::string>& sources, const std::string& source) {
    const auto at = std::find(sources.begin(), sources.end(), source);
    // The colours repeat after four, so the fifth source has colour 0 again. A source missing from
    // the list also gets 0.
    return at == sources.end() ? 0 : static_cast<std::size_t>(at - sources.begin()) % 4;
}

// Counts the calls of plot_overlays_of. Relaxed order is enough, since no other data is published
// through it.
std::atomic<std::uint64_t> g_overlay_walks{0};

}  // namespace

PlotOverlays plot_overlays_of(const std::vector<project::Trace>& traces,
                              const std::vector<std::string>& sources, const std::string& position,
                              const SeatAverage* seat_average) {
    g_overlay_walks.fetch_add(1, std::memory_order_relaxed);
    PlotOverlays out;
    if (seat_average) {
        // Seats of one source take their position's colour.
        for (const state::SeatLevel& seat : seat_average->seats) {
            // The colour is noted before the visibility check, so that standing_colour also finds
            // the colour of a hidden trace.
            out.seat_colours.emplace_back(seat.trace, seat.color);
            if (seat.trace >= traces.size() || !traces[seat.trace].visible) continue;
            out.candidates.push_back({seat.trace, seat.color, seat_average->level - seat.level});
        }
        auto by_trace = [](const auto& a, const auto& b) { return a.trace < b.trace; };
        auto same_trace = [](const auto& a, const auto& b) { return a.trace == b.trace; };
        // The sort is stable and unique keeps the first of equals, so a trace listed for two seats
        // keeps the earlier one. Seats on traces 5, 2 and 5 leave trace 2 and then the first entry
        // for 5.
        std::stable_sort(out.candidates.begin(), out.candidates.end(), by_trace);
        out.candidates.erase(std::unique(out.candidates.begin(), out.candidates.end(), same_trace),
                             out.candidates.end());
        // The first seat of a trace gives its colour, as it gives its curve.
        std::stable_sort(out.seat_colours.begin(), out.seat_colours.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // standing_colour searches this list by halving, so it must stay sorted by trace with one
        // entry for each.
        out.seat_colours.erase(
            std::unique(out.seat_colours.begin(), out.seat_colours.end(),
                        [](const auto& a, const auto& b) { return a.first == b.first; }),
            out.seat_colours.end());
        return out;
    }
    // Without a seat average the overlays are the visible traces of the current position,
    // unshifted. seat_colours stays empty, which makes standing_colour fall back to the source's
    // colour.
    for (std::size_t i = 0; i < traces.size(); ++i) {
        const project::Trace& t = traces[i];
        if (t.position != position || !t.visible) continue;
        out.candidates.push_back({i, source_colour(sources, t.source), 0.0f});
    }
    return out;
}

std::uint64_t plot_overlay_walks() {
    return g_overlay_walks.load(std::memory_order_relaxed);
}

std::vector<StoredOverlay> shown_overlays(const PlotOverlays& overlays,
                                          std::optional<std::size_t> excluded) {
    std::vector<StoredOverlay> out;
    out.reserve(overlays.candidates.size());
    for (const StoredOverlay& o : overlays.candidates)
        if (o.trace != excluded) out.push_back(o);
    return out;
}

std::vector<StoredOverlay> stored_overlays(const std::vector<project::Trace>& traces,
                                           const std::vector<std::string>& sources,
                                           const std::string& position,
                                           const SeatAverage* seat_average,
                                           std::optional<std::size_t> excluded) {
    return shown_overlays(plot_overlays_of(traces, sources, position, seat_average), excluded);
}

std::optional<std::size_t> standing_colour(const PlotOverlays& overlays,
                                           const std::vector<project::Trace>& traces,
                                           const std::vector<std::string>& sources,
                                           std::optional<std::size_t> excluded) {
    // The range is checked first because the fallback at the end indexes the trace list.
    if (!excluded || *excluded >= traces.size()) return std::nullopt;
    const auto seat =
        std::lower_bound(overlays.seat_colours.begin(), overlays.seat_colours.end(), *excluded,
                         [](const auto& entry, std::size_t trace) { return entry.first < trace; });
    if (seat != overlays.seat_colours.end() && seat->first == *excluded) return seat->second;
    return source_colour(sources, traces[*excluded].source);
}

float weighting_db(settings::Weighting weighting, float f) {
    const float f2 = f * f;
    constexpr float k12194 = 12194.0f * 12194.0f;
    constexpr float k206 = 20.6f * 20.6f;
    switch (weighting) {
        case settings::Weighting::Z:
            return 0.0f;
        case settings::Weighting::A: {
            const float r =
                k12194 * f2 * f2 /
                ((f2 + k206) * std::sqrt((f2 + 107.7f * 107.7f) * (f2 + 737.9f * 737.9f)) *
                 (f2 + k12194));
            // The floor keeps the logarithm finite: at 0 Hz the ratio is 0, and the result is -240
            // + 2 = -238 dB instead of minus infinity. The constant added brings the curve to
            // about 0 dB at 1 kHz, as does the smaller one for C.
            return 20.0f * std::log10(std::max(r, 1e-12f)) + 2.0f;
        }
        case settings::Weighting::C: {
            const float r = k12194 * f2 / ((f2 + k206) * (f2 + k12194));
            return 20.0f * std::log10(std::max(r, 1e-12f)) + 0.06f;
        }
    }
    return 0.0f;
}

std::optional<std::array<Point, tf::kGridLen>> target_points(
    const std::optional<project::Curve>& target, float bass_db) {
    if (!target) return std::nullopt;
    std::array<Point, tf::kGridLen> out{};
    const auto& grid = tf::log_grid();
    // Only this curve has a shape that follows the bass setting; any other target is a flat line
    // at 0 dB.
    const bool house = *target == project::Curve::LivePa;
    for (std::size_t i = 0; i < grid.size(); ++i)
        out[i] = {grid[i], house ? strip::target_db(bass_db, true, grid[i]) : 0.0f, 0.0f, 1.0f};
    return out;
}

bool same_display(const project::Snapshot& a, const project::Snapshot& b) {
    // Decides whether the readouts need a new render, so it leaves out the curves, which reach the
    // page through the batch. Of the frame count only zero or not zero matters: 5 and 6 are the
    // same display.
    if (a.status != b.status || a.subject != b.subject || a.warning != b.warning ||
        a.running != b.running || a.accumulating != b.accumulating ||
        a.found_delay != b.found_delay || a.delay_samples != b.delay_samples ||
        a.sample_rate != b.sample_rate || a.lost != b.lost || a.ir_ms != b.ir_ms ||
        (a.frames == 0) != (b.frames == 0))
        return false;
    // The scale is the number of steps per unit, so levels compare in whole dB and the quality in
    // tenths. Arrival times below use hundredths: 12.341 and 12.344 ms both read 1234.
    if (!same_levels(a.mic_db, b.mic_db, 1.0) || !same_levels(a.ref_db, b.ref_db, 1.0) ||
        !same_levels(a.found_quality, b.found_quality, 10.0))
        return false;
    // Equal sizes are settled here, before the loops index both lists together.
    if (a.arrivals.size() != b.arrivals.size() || a.harmonics.size() != b.harmonics.size())
        return false;
    for (std::size_t i = 0; i < a.arrivals.size(); ++i)
        if (!same_levels(a.arrivals[i].ms, b.arrivals[i].ms, 100.0) ||
            !same_levels(a.arrivals[i].db, b.arrivals[i].db, 1.0))
            return false;
    for (std::size_t i = 0; i < a.harmonics.size(); ++i)
        if (a.harmonics[i].first != b.harmonics[i].first ||
            !same_levels(a.harmonics[i].second, b.harmonics[i].second, 1.0))
            return false;
    return true;
}

bool same_display(const proto::MeterSnapshot& a, const proto::MeterSnapshot& b) {
    return a.status == b.status && a.warning == b.warning && a.running == b.running &&
           a.clipping == b.clipping && a.lost == b.lost && a.sample_rate == b.sample_rate &&
           a.leq_secs == b.leq_secs && same_levels(a.spl_db, b.spl_db, 10.0) &&
           same_levels(a.leq_db, b.leq_db, 10.0) && same_levels(a.max_db, b.max_db, 10.0) &&
           same_levels(a.mic_db, b.mic_db, 1.0) && (a.frames == 0) == (b.frames == 0);
}

// ---- the pass

void PlotLoop::forget_page() {
    // A new page holds none of the values sent before. Without a fingerprint the next transfer
    // pass builds and sends everything; without a weighting the meter cache cannot match; and the
    // current spectrogram row may go out again.
    last_fingerprint_.reset();
    last_batch_.clear();
    meter_cache_.weighting.reset();
    have_row_ = false;
}

PassResult PlotLoop::pass(const PassInput& in, bool anything_changed) {
    // Both kinds of pass are counted, so the refresh interval runs on across a change of view.
    ++passes_;
    if (in.engine.view == settings::View::Spl) return meter_pass(in);
    // Without a fingerprint or with another skeleton the page lacks values, so the curves are
    // built even when no input changed.
    return transfer_pass(
        in, anything_changed || !last_fingerprint_ || skeleton_of(in) != last_skeleton_);
}

void PlotLoop::update_meter(const PassInput& in, PassResult& out) const {
    // Written only when the displayed figures differ, which spares the signal's readers a render
    // on each frame.
    if (in.frames.meter && !same_display(*in.frames.meter, in.meter)) out.meter = *in.frames.meter;
}

PassResult PlotLoop::meter_pass(const PassInput& in) {
    PassResult out;
    // Forgetting the transfer batch makes the first pass after returning to that view send it
    // whole. Clearing had_transfer_ keeps the missing transfer frame from being taken for the end
    // of a run then.
    last_fingerprint_.reset();
    had_transfer_ = false;
    if (in.snapshot.running) {
        out.snapshot = in.snapshot;
        // Only the running flag changes; the last curves and figures stay. The next pass finds the
        // flag cleared and writes nothing.
        out.snapshot->running = false;
    }
    // Without a meter frame the last figures stay and the run state supplies status and warning.
    // The test makes this a single write, not one on each tick.
    if (!in.frames.meter) {
        if (in.meter.running || in.meter.status != in.run.status ||
            in.meter.warning != in.run.warning) {
            out.meter = in.meter;
            out.meter->running = false;
            out.meter->status = in.run.status;
            out.meter->warning = in.run.warning;
        }
        return out;
    }
    const proto::MeterSnapshot& frame = *in.frames.meter;
    const float offset = in.engine.spl_offset_db;
    // The range settings are relative to the calibration offset: an offset of 120 with a top of
    // -20 puts the upper edge at 100.
    const float top = offset + in.settings.spl_range_top_db;
    const float bottom = offset + in.settings.spl_range_bottom_db;
    // The key holds all that the level picture depends on.
    const MeterCache now{
        frame.frames, offset, top, bottom, in.settings.weighting, in.settings.spl_smoothing};
    const MeterCache& c = meter_cache_;
    // The weighting doubles as the valid mark: unset, it forces a rebuild. On a match nothing is
    // drawn, but the readouts are still checked.
    if (c.weighting && c.frames == now.frames && c.offset == now.offset && c.top == now.top &&
        c.weighting == now.weighting && c.smoothing == now.smoothing && c.bottom == now.bottom) {
        update_meter(in, out);
        return out;
    }
    meter_cache_ = now;

    auto weighted = [&](const std::vector<Point>& points) {
        std::vector<Point> w(points);
        for (Point& p : w)
            p.mag_db += offset + weighting_db(in.settings.weighting, p.freq);
        return w;
    };
    // Each point gets the offset and the weighting at its own frequency: -60 dB with an offset of
    // 120 and Z weighting reads 60 dB.
    const std::vector<Point> spectrum = weighted(frame.spectrum);
    const std::vector<Point> peak = weighted(frame.spectrum_peak);
    const std::vector<Point> smooth = plot::smooth_points(spectrum, in.settings.spl_smoothing);
    const std::vector<Point> smooth_peak = plot::smooth_points(peak, in.settings.spl_smoothing);
    auto rta = plot::rta_path({smooth, top, top - bottom}, std::span<const Point>(smooth_peak));
    meter_batch_.clear();
    for (auto& u : rta)
        meter_batch_.push_back(std::move(u));
    // The spectrogram gets one row for each new frame count. A change of range, weighting or
    // smoothing on the same frame redraws the curves but must not add the same moment a second
    // time.
    if (!have_row_ || frame.frames != last_row_) {
        have_row_ = true;
        last_row_ = frame.frames;
        // The row is one text: frame count, bottom, top and hop time separated by bars, then the
        // levels separated by commas. It takes the weighted spectrum before smoothing, unlike the
        // curves above.
        std::string row = std::to_string(frame.frames);
        row += '|';
        plot::detail::append_num(row, bottom, 1);
        row += '|';
        plot::detail::append_num(row, top, 1);
        row += '|';
        plot::detail::append_num(row, frame.hop_secs, 4);
        row += '|';
        for (std::size_t i = 0; i < spectrum.size(); ++i) {
            if (i) row += ',';
            plot::detail::append_num(row, spectrum[i].mag_db, 1);
        }
        meter_batch_.push_back({std::string(plot::kSpectrogramId), plot::kRowAttr, std::move(row)});
    }
    // Sent empty with each batch, so that a value left over from the other view does not stay on
    // the plot.
    meter_batch_.push_back({std::string(plot::kPlotId), plot::kPointsAttr, {}});
    out.batch = std::span<const PlotUpdate>(meter_batch_);
    update_meter(in, out);
    return out;
}

PassResult PlotLoop::transfer_pass(const PassInput& in, bool recompute) {
    PassResult out;
    // Makes the next level pass rebuild its picture, even if its frame and settings are the same
    // as before.
    meter_cache_.weighting.reset();
    const bool live = in.frames.transfer.has_value();
    // had_transfer_ remembers whether the last pass had a frame, so the end of a run is handled
    // once, on the first pass without one. If that run ended with a warning, the trace mark is
    // cleared as well; after a plain stop it stays.
    if (!had_transfer_) {
        had_transfer_ = live;
    } else if (!live) {
        if (in.run.warning) out.clear_trace_mark = true;
        had_transfer_ = false;
    }

    if (recompute) {
        build_transfer(in, live, out);
    } else if (last_fingerprint_ && passes_ % kRefreshEvery == 0) {
        // Nothing changed, but on every tenth pass the last batch goes again whole, without being
        // built anew. An element that has lost its values gets them back this way.
        out.batch = std::span<const PlotUpdate>(last_batch_);
    }

    // Readouts. Without a live frame the run state's line stands in the status the status line
    // reads, and the delay and arrivals of the last run are dropped.
    if (live) {
        if (!same_display(*in.frames.transfer, in.snapshot)) out.snapshot = *in.frames.transfer;
    } else if (in.snapshot.status != in.run.status || in.snapshot.warning != in.run.warning ||
               !in.snapshot.arrivals.empty() || in.snapshot.sample_rate != 0 ||
               in.snapshot.running) {
        // A copy with only the run's readouts reset; the curves stay in it. After it is written
        // none of the conditions above holds, so idle passes do not write again.
        project::Snapshot s = in.snapshot;
        s.status = in.run.status;
        s.warning = in.run.warning;
        s.arrivals.clear();
        s.sample_rate = 0;
        s.delay_samples = 0;
        s.running = false;
        out.snapshot = std::move(s);
    }
    update_meter(in, out);
    return out;
}

void PlotLoop::build_transfer(const PassInput& in, bool live, PassResult& out) {
    // A live frame counts only once it has points. Until then, and when stopped, the kept snapshot
    // is drawn if it has any; otherwise the pointer stays null and the plot has no main curve.
    const project::Snapshot* shown = nullptr;
    if (live && !in.frames.transfer->points.empty())
        shown = &*in.frames.transfer;
    else if (in.shown_snapshot && !in.shown_snapshot->points.empty())
        shown = in.shown_snapshot;
    const auto excluded = excluded_trace(live, in.predicted_shown, in.trace_mark);

    std::vector<plot::StoredCurve> stored;
    // The prepared candidates only need filtering. Without them the trace list is walked for this
    // build.
    const std::vector<StoredOverlay> overlays =
        in.overlays
            ? shown_overlays(*in.overlays, excluded)
            : stored_overlays(in.traces, in.sources, in.position, in.seat_average, excluded);
    for (const StoredOverlay& o : overlays) {
        // A trace drawn for the first time may not hold its points yet: they are made here
        // rather than the curve missing from this picture.
        const project::Trace& t = in.traces[o.trace];
        // The traces are read-only here, so the points made are held for this build only and made
        // again next time if the trace still has none. A trace that has points costs nothing
        // extra.
        const std::vector<Point> made =
            t.points.empty() ? display_points_of(t) : std::vector<Point>{};
        stored.push_back(
            {shifted(t.points.empty() ? made : t.points, o.shift_db), o.trace, t.gate});
    }
    const float gate = shown ? shown->gate : in.engine.coherence_threshold;

    std::optional<std::vector<Point>> sum;
    std::optional<std::vector<Point>> average;
    // Must come before the preview below, which replaces a predicted sum made here.
    seat_curves(in, live, sum, average);
    // An alignment's candidate shows as the predicted sum it would give.
    if (in.alignment_preview && !in.alignment_preview->points.empty())
        sum = in.alignment_preview->points;

    const auto target = target_points(in.engine.target, in.engine.bass_db);
    // Null also when the source is named but has no strip in the design. The EQ curve is then
    // drawn from a fresh strip of that name.
    const project::Source* selected =
        in.selected_source.empty() ? nullptr : find_strip(in.design, in.selected_source);
    std::optional<std::vector<Point>> eq;
    if (in.right_tab == RightTab::EQ && !live && !in.selected_source.empty())
        eq = eq_points(selected ? *selected : project::Source::named(in.selected_source), in.zone);
    std::vector<plot::XoverCurve> xovers;
    // Each strip gets an entry under its own index, with an empty curve when it is not to be seen.
    // Crossovers are hidden while live and on the Config tab; the EQ tab shows the selected
    // source's only, and other tabs show all that have a filter on.
    for (std::size_t k = 0; k < in.design.size(); ++k) {
        const project::Source& s = in.design[k];
        const bool shown_here = !live && in.right_tab != RightTab::Config &&
                                (in.right_tab != RightTab::EQ || s.name == in.selected_source);
        xovers.push_back(
            {k, shown_here && (s.hp.on || s.lp.on) ? xover_points(s) : std::vector<Point>{}});
    }
    std::vector<Point> spectrum;
    std::optional<plot::SpectrumCurve> spectrum_curve;
    if (in.settings.show_rta && shown) {
        spectrum = shifted(shown->spectrum, in.engine.spl_offset_db);
        spectrum_curve = plot::SpectrumCurve{spectrum, reference_level(in.engine.spl_offset_db)};
    }
    // Keeps "no curve" apart from "a curve without points". The span refers to the vector passed
    // in, which must outlive the call to plot_paths.
    auto opt = [](const std::optional<std::vector<Point>>& v) -> plot::OptionalPoints {
        if (!v) return std::nullopt;
        return std::span<const Point>(*v);
    };
    const std::array<float, plot::kFillCells> no_fill{};
    const float trust = selected && selected->reflect_shown ? selected->reflect_trust : 0.0f;
    plot::PlotPaths paths = plot::plot_paths(
        shown ? plot::OptionalPoints(shown->points) : std::nullopt,
        shown && shown->accumulating ? plot::OptionalPoints(shown->accumulated) : std::nullopt,
        gate, shown ? shown->fill : no_fill,
        shown ? std::span<const float>(shown->ir) : std::span<const float>(), stored, opt(sum),
        opt(average), opt(eq), xovers,
        target ? std::optional<std::span<const Point, tf::kGridLen>>(*target) : std::nullopt,
        in.locked_level.has_value(),
        in.locked_level ? in.locked_level->level + in.locked_level->offset : 0.0f,
        in.settings.smoothing, spectrum_curve,
        shown ? std::span<const tf::Arrival>(shown->arrivals) : std::span<const tf::Arrival>(),
        in.hovered_arrival, std::nullopt, trust, in.plot_mark);
    // Moves of up to 0.01 dB are not written back, so tiny differences between builds do not cause
    // renders.
    if (std::fabs(paths.level - in.level_now) > 0.01f) out.level_now = paths.level;
    const bool fit_shown = in.fit_result && in.right_tab == RightTab::EQ &&
                           !in.selected_source.empty() &&
                           in.fit_result->source == in.selected_source;
    // Sent even when no fit is to be seen: the empty path wipes the curve of another source or
    // tab.
    paths.updates.push_back(
        {std::string(plot::kFitCurveId), plot::kPathAttr,
         fit_shown ? plot::relative_curve(in.fit_result->curve) : std::string()});
    // An impulse response of 25 ms is still given a 40 ms axis, as is a plot without a snapshot.
    const float ir_ms = shown ? std::max(shown->ir_ms, kMinIrMs) : kMinIrMs;
    paths.updates.push_back({std::string(plot::kPlotId), plot::kIrMsAttr, num::f32(ir_ms, false)});

    const std::uint8_t skeleton = skeleton_of(in);
    const std::uint64_t fp = fingerprint(paths.updates, skeleton);
    const bool refresh = passes_ % kRefreshEvery == 0;
    // The page already has these values, so no batch is set and the kept one stays as it is.
    if (last_fingerprint_ == fp && !refresh) return;
    // The page holds the last batch already: between refreshes only the attributes whose value
    // changed go (each whole), which spares the page setting every unchanged curve again.
    // The skeleton the page has changed since the last batch (this pass reads the state it was
    // rendered from): the next batch goes whole.
    const bool whole = refresh || !last_fingerprint_ || skeleton != last_skeleton_ ||
                       last_batch_.size() != paths.updates.size();
    last_fingerprint_ = fp;
    last_skeleton_ = skeleton;
    changed_batch_.clear();
    if (!whole) {
        // Compared position by position, which is possible because different sizes already make
        // the batch whole. An entry whose id or attribute moved to another place counts as
        // changed.
        for (std::size_t i = 0; i < paths.updates.size(); ++i) {
            const PlotUpdate& u = paths.updates[i];
            const PlotUpdate& was = last_batch_[i];
            if (u.value != was.value || u.id != was.id || u.attr != was.attr)
                changed_batch_.push_back(u);
        }
    }
    // Moved in before the result is formed, since a whole batch is a view of this vector. The
    // changed entries were copied beforehand, as the old list had to stay readable for the
    // comparison.
    last_batch_ = std::move(paths.updates);
    out.batch = std::span<const PlotUpdate>(whole ? last_batch_ : changed_batch_);
}

// ---- the task

namespace {

// Reads everything a transfer pass draws from, but the frames and what the loop writes itself,
// so that a change of any of it makes the memo's value new.
std::uint64_t read_inputs(const LoopHandles& st, std::uint64_t& count) {
    (void)st.link.settings.read();
    (void)st.link.run.read();
    (void)st.link.traces.read();
    (void)st.link.design.read();
    (void)st.link.sources.read();
    (void)st.link.position.read();
    (void)st.settings.read();
    (void)st.predicted_shown.read();
    (void)st.alignment_preview.read();
    (void)st.fit_result.read();
    (void)st.right_tab.read();
    (void)st.selected_source.read();
    (void)st.eq_mark.read();
    (void)st.trace_mark.read();
    (void)st.plot_mark.read();
    (void)st.trace_list_pick.read();
    (void)st.locked_level.read();
    (void)st.seat_average.read();
    (void)st.shown_snapshot.read();
    (void)st.hovered_arrival.read();
    (void)st.plot_overlays.read();
    // The number itself has no meaning. It differs after each evaluation, and run_loop only asks
    // whether it is the one seen last.
    return ++count;
}

// Whether two frames give the transfer plot the same curves: every field the path builders read.
bool same_drawing(const proto::Frames& a, const proto::Frames& b) {
    if (a.transfer.has_value() != b.transfer.has_value()) return false;
    if (a.meter.has_value() != b.meter.has_value()) return false;
    // Neither frame has a transfer part, so there are no curves to compare. Level frames need no
    // answer here, because meter_pass decides by its own cache.
    if (!a.transfer) return true;
    const project::Snapshot& x = *a.transfer;
    const project::Snapshot& y = *b.transfer;
    // Compared exactly, unlike the rounded readouts in same_display, as a small change in a curve
    // can still move its path.
    return x.points == y.points && x.accumulating == y.accumulating &&
           x.accumulated == y.accumulated && x.fill == y.fill && x.ir == y.ir &&
           x.ir_ms == y.ir_ms && x.arrivals == y.arrivals && x.spectrum == y.spectrum &&
           x.gate == y.gate;
}

dravik::Task<void> run_loop(LoopHandles st, plot::PlotSender page,
                            dravik::Memo<std::uint64_t> inputs) {
    link::FramesReceiver frames = link::read_link_store(st.link.frames);
    PlotLoop loop;
    std::uint32_t generation = page.generation();
    // The memo's count starts at 1, so the first turn counts as changed and draws.
    std::uint64_t seen_inputs = 0;
    bool gone = false;
    proto::Frames frame = frames.borrow();
    const panels::StripContext strips =
        panels::strip_context(st.link, st.selected_source, st.eq_mark);
    for (;;) {
        bool new_frame = false;
        if (!gone) {
            using Wait = link::FramesReceiver::Wait;
            const Wait w = co_await frames.changed_until(dravik::now() + kTick);
            new_frame = w == Wait::Changed;
            gone = w == Wait::SenderGone;
        }
        // Once the sender is gone the receiver is not asked again, and the sleep sets the pace
        // instead. Turns go on, so a change of settings or selection is still drawn with the last
        // frame.
        if (gone) co_await dravik::sleep(kTick);

        // The value seen last; copied again only when a new one came. The engine repeats its
        // transfer curve between hops of its longest layer: such a frame has nothing new to draw,
        // so it costs no path building (its readouts still go through the pass).
        bool changed = false;
        if (new_frame) {
            // Compared with the frame held so far before that one is replaced.
            proto::Frames next = frames.borrow();
            changed = !same_drawing(frame, next);
            frame = std::move(next);
        }
        // The generation tells that the page is a new one. What was sent to the old one is
        // forgotten, and this turn counts as changed.
        if (page.generation() != generation) {
            generation = page.generation();
            loop.forget_page();
            changed = true;
        }
        // The loop only peeks at signals. The memo has subscribed to the drawing inputs, so its
        // value alone tells whether any of them changed since the last turn.
        const std::uint64_t version = inputs.peek();
        changed = changed || version != seen_inputs;
        seen_inputs = version;

        // These references, and the pointers made from them below, lead into the signals' own
        // values. They hold because nothing is awaited before the pass ends and the signals are
        // written only after it.
        const auto& seats = st.seat_average.peek();
        const PlotOverlays& overlays = st.plot_overlays.peek();
        const auto& shown = st.shown_snapshot.peek();
        const auto& preview = st.alignment_preview.peek();
        const state::FitResult& fit = st.fit_result.peek();
        const auto zone = panels::selected_zone(strips);
        PassInput in{
            .frames = frame,
            .engine = st.link.settings.peek(),
            .run = st.link.run.peek(),
            .traces = st.link.traces.peek(),
            .design = st.link.design.peek(),
            .sources = st.link.sources.peek(),
            .position = st.link.position.peek(),
            .settings = st.settings.peek(),
            .snapshot = st.snapshot.peek(),
            .meter = st.meter.peek(),
            .seat_average = seats ? &*seats : nullptr,
            .overlays = &overlays,
            .shown_snapshot = shown ? &*shown : nullptr,
            .right_tab = st.right_tab.peek(),
            .selected_source = panels::selected_source_name(strips),
            .zone = zone ? zone->position : std::string(),
            .locked_level = st.locked_level.peek(),
            .alignment_preview = preview ? &*preview : nullptr,
            .fit_result = &fit,
            .trace_mark = st.trace_mark.peek(),
            .plot_mark = st.plot_mark.peek(),
            .trace_list_pick = st.trace_list_pick.peek(),
            .hovered_arrival = st.hovered_arrival.peek(),
            .level_now = st.level_now.peek(),
            .predicted_shown = st.predicted_shown.peek(),
        };
        PassResult r = loop.pass(in, changed);
        // Sent in the same turn, because the batch is a view into vectors that the next pass
        // overwrites.
        if (r.batch) page.send(*r.batch);
        if (r.snapshot) st.snapshot.set(std::move(*r.snapshot));
        if (r.meter) st.meter.set(std::move(*r.meter));
        if (r.level_now) st.level_now.set(*r.level_now);
        if (r.clear_trace_mark) st.trace_mark.set_if_changed(std::nullopt);
    }
}

}  // namespace

void use_plot_loop(const LoopHandles& handles, const plot::PlotSender& page) {
    // The counter is shared so that the memo made on the first render and later renders use the
    // same one, and its numbers keep growing.
    auto count = dravik::use_hook<std::shared_ptr<std::uint64_t>>(
        [] { return std::make_shared<std::uint64_t>(0); });
    auto inputs = dravik::use_memo([handles, count] { return read_inputs(handles, *count); });
    // run_loop takes its arguments by value, so the task owns its handles and does not depend on
    // references of this render.
    dravik::use_task([&] { return run_loop(handles, page, inputs); });
}

void use_plot_update_loop(const state::WindowState& s, const plot::PlotSender& page) {
    // Filled by position, so the order here must follow the order of the fields in LoopHandles.
    // Two neighbours of the same type could be swapped without an error.
    use_plot_loop(
        LoopHandles{s.link, s.settings, s.snapshot, s.predicted_shown, s.alignment_preview,
                    s.fit_result, s.meter, s.right_tab, s.selected_source, s.eq_mark, s.trace_mark,
                    s.plot_mark, s.trace_list_pick, s.locked_level, s.level_now, s.seat_average,
                    s.shown_snapshot, s.hovered_arrival, s.plot_overlays},
        page);
}

}  // namespace kv::ui::window
