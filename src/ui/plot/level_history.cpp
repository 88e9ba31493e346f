#include "ui/plot/level_history.hpp"

#include <algorithm>
#include <cmath>

#include "ui/plot/coords.hpp"
#include "ui/plot/detail/markup.hpp"
#include "util/number_text.hpp"

namespace kv::ui::plot {

using detail::num;
using detail::percent_of;
using dravik::el;
using dravik::Node;
using dravik::svg;
using dravik::text;

namespace {

constexpr std::int64_t kMinuteMs = 60'000;
// The level axis spans this much below its top, in steps of 10 dB.
constexpr float kRangeDb = 60.0f;
constexpr float kStepDb = 10.0f;
// The top leaves this much above the limit, so its line never sits on the edge.
constexpr float kAboveLimitDb = 5.0f;
// Time labels keep this far (in plot units) from the plot's sides.
constexpr float kTimeEdge = 50.0f;

std::int64_t floor_to(std::int64_t t, std::int64_t step) {
    const std::int64_t q = t / step;
    return (t % step < 0 ? q - 1 : q) * step;
}

// A time-axis step that gives four to eight labels over the span.
std::int64_t time_step(state::SplSpan s) {
    switch (s) {
        case state::SplSpan::TenMinutes:
            return 2 * kMinuteMs;
        case state::SplSpan::Hour:
            return 10 * kMinuteMs;
        case state::SplSpan::FourHours:
            return 30 * kMinuteMs;
        case state::SplSpan::Day:
            return 180 * kMinuteMs;
    }
    return 30 * kMinuteMs;
}

// "21:40" of a local time in ms.
std::string clock_text(std::int64_t local_ms) {
    const std::int64_t minutes = floor_to(local_ms, kMinuteMs) / kMinuteMs;
    const std::int64_t in_day = ((minutes % 1440) + 1440) % 1440;
    const auto two = [](std::int64_t v) {
        return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10);
    };
    return two(in_day / 60) + ":" + two(in_day % 60);
}

// One line of points; a point that is not finite, or a minute after a gap, starts it anew.
class PathText {
  public:
    void point(float x, float y, bool after_gap) {
        if (!std::isfinite(y)) {
            broken_ = true;
            return;
        }
        if (!out_.empty()) out_ += ' ';
        out_ += (broken_ || after_gap || out_.empty()) ? "M" : "L";
        out_ += num(x);
        out_ += ' ';
        out_ += num(y);
        broken_ = false;
    }
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
    bool broken_ = true;
};

}  // namespace

std::string limit_class(proto::LimitState s) {
    switch (s) {
        case proto::LimitState::Near:
            return "near";
        case proto::LimitState::Over:
            return "over";
        case proto::LimitState::Below:
            break;
    }
    return "";
}

LevelHistoryView limit_view(const link::SplHistory& history, const settings::SplLimit& limit,
                            bool metering) {
    LevelHistoryView v;
    v.limit_db = limit.level_db;
    v.rolling_name =
        std::string(limit.weighting == settings::LimitWeighting::C ? "LCeq " : "LAeq ") +
        std::to_string(limit.window_min) + " min";
    v.limit_text = "Limit " + kv::num::fixed(limit.level_db, 1) + " dB";
    if (metering && history.now) {
        v.rolling_db = history.now->rolling_db;
        v.minutes_left = history.now->minutes_left;
        if (std::isfinite(*v.rolling_db))
            v.state = proto::limit_state(*v.rolling_db, limit.level_db);
    }
    return v;
}

LevelHistoryView level_history_view(const link::SplHistory& history, state::SplSpan span,
                                    const settings::SplLimit& limit, bool metering,
                                    std::string unit) {
    LevelHistoryView v = limit_view(history, limit, metering);
    v.span = span;
    v.unit = std::move(unit);

    const std::vector<proto::SplRow>& rows = history.minutes;
    const std::int64_t span_ms = state::span_info(span).ms;
    const std::int64_t end = rows.empty() ? 0 : rows.back().time_ms + kMinuteMs;
    const std::int64_t start = end - span_ms;
    const auto first = std::find_if(rows.begin(), rows.end(), [&](const proto::SplRow& r) {
        return r.time_ms + kMinuteMs / 2 >= start;
    });
    const auto from = static_cast<std::size_t>(first - rows.begin());
    v.empty = first == rows.end();

    float highest = limit.level_db + kAboveLimitDb;
    for (std::size_t i = from; i < rows.size(); ++i)
        for (const float l : {rows[i].laeq, rows[i].lceq})
            if (std::isfinite(l)) highest = std::max(highest, l);
    v.top_db = std::ceil(highest / kStepDb) * kStepDb;
    v.bottom_db = v.top_db - kRangeDb;
    const auto y_of = [&](float db) {
        return std::isfinite(db) ? clamp01((v.top_db - db) / kRangeDb) * 1000.0f : db;
    };
    for (float db = v.top_db; db >= v.bottom_db; db -= kStepDb)
        v.level_labels.push_back({kv::num::fixed(db, 0), y_of(db)});
    v.limit_y = y_of(limit.level_db);
    if (v.empty) return v;

    const std::vector<float> rolling =
        proto::rolling_leq(rows, limit.window_min * 60, limit.weighting);
    const auto x_of = [&](std::int64_t t) {
        return static_cast<float>(static_cast<double>(t - start) / static_cast<double>(span_ms) *
                                  1000.0);
    };
    PathText laeq, lceq, roll;
    for (std::size_t i = from; i < rows.size(); ++i) {
        const proto::SplRow& r = rows[i];
        const bool gap = i > 0 && r.time_ms - rows[i - 1].time_ms > kMinuteMs;
        const float x = x_of(r.time_ms + kMinuteMs / 2);
        laeq.point(x, y_of(r.laeq), gap);
        lceq.point(x, y_of(r.lceq), gap);
        roll.point(x, y_of(rolling[i]), gap);
    }
    v.laeq_path = laeq.take();
    v.lceq_path = lceq.take();
    v.rolling_path = roll.take();

    // Labels on whole steps of the local clock at the newest minute's offset.
    const std::int64_t offset_ms = std::int64_t{rows.back().offset_min} * kMinuteMs;
    const std::int64_t step = time_step(span);
    for (std::int64_t local = floor_to(start + offset_ms, step) + step; local < end + offset_ms;
         local += step) {
        // A time right at an edge would sit on the lowest level's label or past the plot.
        const float x = x_of(local - offset_ms);
        if (x >= kTimeEdge && x <= 1000.0f - kTimeEdge)
            v.time_labels.push_back({clock_text(local), x});
    }
    return v;
}

std::string minutes_left_text(const LevelHistoryView& v) {
    if (!v.rolling_db || !std::isfinite(*v.rolling_db)) return "\u2014";
    if (!v.minutes_left) return "Within the limit at this level";
    if (!(*v.minutes_left > 0.0f)) return "Past the limit";
    // Whole minutes, rounded down: a promise of a minute more than there is would be worse.
    return kv::num::fixed(std::floor(*v.minutes_left), 0) + " min left at this level";
}

std::string limit_warning(const LevelHistoryView& v) {
    if (!v.rolling_db) return "";
    const std::string level = v.rolling_name + " " + kv::num::fixed(*v.rolling_db, 1) + " dB";
    const std::string limit = kv::num::fixed(v.limit_db, 1) + " dB";
    switch (v.state) {
        case proto::LimitState::Near:
            return level + ": within 2 dB of the " + limit + " limit";
        case proto::LimitState::Over:
            return level + ": past the " + limit + " limit";
        case proto::LimitState::Below:
            break;
    }
    return "";
}

namespace {

Node zoom_buttons(const LevelHistoryProps& p) {
    Node group = el("div")
                     .attr("class", "spl-zoom")
                     .attr("role", "group")
                     .attr("aria-label", "History span");
    for (const state::SplSpanInfo& info : state::kSplSpans) {
        const bool on = info.span == p.view.span;
        group.child(el("button")
                        .attr("class", on ? "spl-zoom-button on" : "spl-zoom-button")
                        .attr("aria-pressed", on ? "true" : "false")
                        .attr("aria-label", std::string(info.name))
                        .on("click",
                            [choice = p.choice, span = info.span] {
                                choice.update([&](state::SplChoice& c) { c.span = span; });
                            })
                        .child(text(std::string(info.label)))
                        .key(std::string(info.label)));
    }
    return group;
}

Node rolling_box(const LevelHistoryView& v) {
    const std::string state = limit_class(v.state);
    Node value = el("div").attr("class", "value");
    value.child(text(v.rolling_db && std::isfinite(*v.rolling_db) ? kv::num::fixed(*v.rolling_db, 1)
                                                                  : std::string("\u2014")));
    value.child(el("span").attr("class", "unit").child(text(v.unit)));
    return el("div")
        .attr("class", state.empty() ? "spl-rolling" : "spl-rolling " + state)
        .child(std::move(value))
        .child(el("div").attr("class", "label").child(text(v.rolling_name)))
        .child(el("div").attr("class", "left").child(text(minutes_left_text(v))));
}

Node line(const std::string& cls, float x1, float y1, float x2, float y2) {
    return svg("line")
        .attr("class", cls)
        .attr("x1", num(x1))
        .attr("y1", num(y1))
        .attr("x2", num(x2))
        .attr("y2", num(y2));
}

Node plot_area(const LevelHistoryView& v) {
    Node square = svg("svg").attr("viewBox", "0 0 1000 1000").attr("preserveAspectRatio", "none");
    for (std::size_t i = 0; i < v.level_labels.size(); ++i)
        square.child(line("spl-grid", 0, v.level_labels[i].at, 1000, v.level_labels[i].at)
                         .key("level-" + std::to_string(i)));
    for (std::size_t i = 0; i < v.time_labels.size(); ++i)
        square.child(line("spl-grid", v.time_labels[i].at, 0, v.time_labels[i].at, 1000)
                         .key("time-" + std::to_string(i)));
    // The minute levels under the rolling level, the limit above them all.
    square.child(svg("path").attr("class", "spl-line lceq").attr("d", v.lceq_path).key("lceq"));
    square.child(svg("path").attr("class", "spl-line laeq").attr("d", v.laeq_path).key("laeq"));
    square.child(
        svg("path").attr("class", "spl-line rolling").attr("d", v.rolling_path).key("rolling"));
    square.child(line("spl-limit", 0, v.limit_y, 1000, v.limit_y).key("limit"));

    Node area = el("div").attr("class", "spl-history-plot");
    area.child(std::move(square).key("square"));
    for (std::size_t i = 0; i < v.level_labels.size(); ++i)
        area.child(el("div")
                       .attr("class", "spl-label y")
                       .attr("style", "top: " + percent_of(v.level_labels[i].at))
                       .child(text(v.level_labels[i].text))
                       .key("y-" + std::to_string(i)));
    for (std::size_t i = 0; i < v.time_labels.size(); ++i)
        area.child(el("div")
                       .attr("class", "spl-label x")
                       .attr("style", "left: " + percent_of(v.time_labels[i].at))
                       .child(text(v.time_labels[i].text))
                       .key("x-" + std::to_string(i)));
    area.child(el("div")
                   .attr("class", "spl-limit-label")
                   .attr("style", "top: " + percent_of(v.limit_y))
                   .child(text(v.limit_text))
                   .key("limit-label"));
    if (v.empty)
        area.child(el("div")
                       .attr("class", "spl-empty")
                       .child(text("No SPL log in this span"))
                       .key("empty"));
    return area;
}

Node legend(const LevelHistoryView& v) {
    const auto key = [](const char* cls, std::string label) {
        return el("span")
            .attr("class", std::string("key ") + cls)
            .child(el("i").attr("aria-hidden", "true"))
            .child(text(std::move(label)));
    };
    return el("div")
        .attr("class", "spl-legend")
        .child(key("laeq", "LAeq 1 min"))
        .child(key("rolling", v.rolling_name))
        .child(key("lceq", "LCeq 1 min"))
        .child(key("limit", v.limit_text));
}

}  // namespace

Node level_history(const LevelHistoryProps& p) {
    const LevelHistoryView& v = p.view;
    return el("div")
        .attr("class", "spl-history")
        .attr("role", "group")
        .attr("aria-label", "Level history")
        .child(el("div")
                   .attr("class", "spl-history-head")
                   .child(rolling_box(v))
                   .child(zoom_buttons(p)))
        .child(plot_area(v))
        .child(legend(v));
}

}  // namespace kv::ui::plot
