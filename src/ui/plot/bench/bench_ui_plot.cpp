// Speed of one plot frame: the path builder for a live frame with stored traces and for a full
// frame, the comb analysis, and the batch text; each beside a floor that does only the
// unavoidable part of the work (printing the same numbers, joining the same strings).
//
// Budget: a frame every 33 ms. Targets: BM_PathsLive3Stored under 0.7 ms and within 4x of
// BM_PathTextFloor; BM_CleanCurve5Arrivals under 2 ms; BM_PathsFullFrame under 4 ms;
// BM_EncodeFullFrame within 1.5x of BM_ConcatFloor.
#include <benchmark/benchmark.h>

#include <array>
#include <charconv>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ui/plot/comb.hpp"
#include "ui/plot/paths.hpp"
#include "ui/plot/spectrum.hpp"
#include "ui/plot/testing/frames.hpp"
#include "ui/plot/update.hpp"

namespace {

using namespace kv::ui::plot;
using kv::tf::kGridLen;
using kv::tf::log_grid;
using kv::ui::plot::test::Frame;
using kv::ui::plot::test::response;

const Frame& frame() {
    static const Frame f;
    return f;
}

std::size_t total_bytes(const std::vector<PlotUpdate>& u) {
    std::size_t n = 0;
    for (const PlotUpdate& x : u)
        n += x.id.size() + x.attr.size() + x.value.size();
    return n;
}

void BM_PathsLive3Stored(benchmark::State& state) {
    const Frame& f = frame();
    std::size_t bytes = 0;
    for (auto _ : state) {
        PlotPaths out = f.live3_stored();
        bytes += total_bytes(out.updates);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PathsLive3Stored);

// The numbers of one update's value and their decimals, read back from the text.
struct Printed {
    std::vector<double> values;
    std::vector<int> decimals;
    std::size_t reserve = 0;
};

std::vector<Printed> numbers_of(const std::vector<PlotUpdate>& updates) {
    std::vector<Printed> out;
    for (const PlotUpdate& u : updates) {
        Printed p;
        p.reserve = u.value.size();
        const std::string& s = u.value;
        for (std::size_t i = 0; i < s.size();) {
            const bool start = (s[i] >= '0' && s[i] <= '9') || (s[i] == '-' && i + 1 < s.size() &&
                                                                s[i + 1] >= '0' && s[i + 1] <= '9');
            if (!start || (i > 0 && s[i - 1] == 'h')) {
                ++i;
                continue;
            }
            std::size_t j = i + 1;
            while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == '.'))
                ++j;
            const std::string t = s.substr(i, j - i);
            const auto dot = t.find('.');
            p.values.push_back(std::stod(t));
            p.decimals.push_back(dot == std::string::npos ? 0
                                                          : static_cast<int>(t.size() - dot - 1));
            i = j;
        }
        out.push_back(std::move(p));
    }
    return out;
}

// Every number BM_PathsLive3Stored prints, printed with std::to_chars into strings reserved at
// their final size, one blank after each: no mapping, smoothing or curve rules.
void BM_PathTextFloor(benchmark::State& state) {
    const std::vector<Printed> numbers = numbers_of(frame().live3_stored().updates);
    std::size_t count = 0;
    for (const Printed& p : numbers)
        count += p.values.size();
    for (auto _ : state) {
        std::vector<std::string> texts;
        texts.reserve(numbers.size());
        for (const Printed& p : numbers) {
            std::string s;
            s.reserve(p.reserve);
            char buf[32];
            for (std::size_t k = 0; k < p.values.size(); ++k) {
                // Whole numbers as integers, the cheapest text there is.
                const auto r =
                    p.decimals[k] == 0
                        ? std::to_chars(buf, buf + sizeof buf, static_cast<long long>(p.values[k]))
                        : std::to_chars(buf, buf + sizeof buf, p.values[k],
                                        std::chars_format::fixed, p.decimals[k]);
                s.append(buf, r.ptr);
                s.push_back(' ');
            }
            texts.push_back(std::move(s));
        }
        benchmark::DoNotOptimize(texts);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["numbers"] = static_cast<double>(count);
}
BENCHMARK(BM_PathTextFloor);

void BM_CleanCurve5Arrivals(benchmark::State& state) {
    const std::vector<Point> pts = response(9, -10.0f);
    const std::vector<Arrival> arrivals{{0.0f, 0.0f},   {1.0f, -6.0f},  {3.5f, -9.0f},
                                        {6.0f, -12.0f}, {9.0f, -15.0f}, {12.0f, -18.0f}};
    for (auto _ : state) {
        CleanCurve c = clean_curve(pts, 0.5f, arrivals);
        benchmark::DoNotOptimize(c);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CleanCurve5Arrivals);

void BM_PathsFullFrame(benchmark::State& state) {
    const Frame& f = frame();
    for (auto _ : state) {
        PlotPaths out = f.full();
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PathsFullFrame);

void BM_EncodeFullFrame(benchmark::State& state) {
    const std::vector<PlotUpdate> updates = frame().full().updates;
    for (auto _ : state) {
        std::string text = encode_updates(updates);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(updates)));
}
BENCHMARK(BM_EncodeFullFrame);

// The same strings joined with quotes, commas and brackets into one reserved string, no escaping.
void BM_ConcatFloor(benchmark::State& state) {
    const std::vector<PlotUpdate> updates = frame().full().updates;
    for (auto _ : state) {
        std::string text;
        text.reserve(total_bytes(updates) + 12 * updates.size() + 2);
        text.push_back('[');
        for (const PlotUpdate& u : updates) {
            if (text.size() > 1) text.push_back(',');
            text.append("[\"");
            text.append(u.id);
            text.append("\",\"");
            text.append(u.attr);
            text.append("\",\"");
            text.append(u.value);
            text.append("\"]");
        }
        text.push_back(']');
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(updates)));
}
BENCHMARK(BM_ConcatFloor);

}  // namespace
