// Smoothing and the comb fit against answers computed outside our code: numpy evaluates the
// analytic comb of a reflection, 20·log10|1 + ρ·e^(−j2πfτ)|, on the grid, and smooths a fixture
// with its own windows and weights, all in double precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ui/plot/comb.hpp"
#include "ui/plot/spectrum.hpp"
#include "util/testing/scratch.hpp"

namespace kv::ui::plot {
namespace {

namespace fs = std::filesystem;

constexpr const char* kScript = R"PY(
import sys
import numpy as np

mode = sys.argv[1]
if mode == 'comb':
    f = np.loadtxt(sys.argv[2])
    out = []
    for line in open(sys.argv[3]):
        ms, rho = map(float, line.split())
        m = 20 * np.log10(np.abs(1 + rho * np.exp(-2j * np.pi * f * ms / 1000)))
        out.append(' '.join('%.12g' % v for v in m))
    open(sys.argv[4], 'w').write('\n'.join(out) + '\n')
else:
    f, m, c = np.loadtxt(sys.argv[2], unpack=True)
    n = len(f)
    # A point weighs its coherence when that is above 0 and its level is finite.
    good = (c > 0) & np.isfinite(m)
    weight = np.where(good, c, 0.0)
    level = np.where(good, m, 0.0)
    out = []
    for octave in map(int, sys.argv[3].split(',')):
        half = 0.5 / octave / (np.log2(f[-1] / f[0]) / (n - 1))
        w = min(max(int(np.floor(half + 0.5)), 1), n)
        s = m.copy()
        for j in range(n):
            lo, hi = max(j - w, 0), min(j + w, n - 1) + 1
            total = weight[lo:hi].sum()
            if total > 0:
                s[j] = (weight[lo:hi] * level[lo:hi]).sum() / total
        out.append(' '.join('%.12g' % v for v in s))
    open(sys.argv[4], 'w').write('\n'.join(out) + '\n')
)PY";

int run(const std::string& cmd) {
    return std::system(cmd.c_str());
}

std::vector<std::vector<double>> read_rows(const fs::path& p) {
    std::vector<std::vector<double>> rows;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) {
        std::istringstream s(line);
        rows.emplace_back();
        for (std::string v; s >> v;)
            rows.back().push_back(std::strtod(v.c_str(), nullptr));
    }
    return rows;
}

// Runs the script in `mode` on `input` (and `cases`) and reads its rows.
std::vector<std::vector<double>> numpy(const test::ScratchDir& dir, const std::string& mode,
                                       const std::string& input, const std::string& cases) {
    const fs::path script = dir.path() / "plot.py";
    const fs::path in = dir.path() / (mode + ".in");
    const fs::path extra = dir.path() / (mode + ".cases");
    const fs::path out = dir.path() / (mode + ".out");
    std::ofstream(script) << kScript;
    std::ofstream(in) << input;
    std::ofstream(extra) << cases;
    const std::string python = KV_PYTHON3;
    const std::string arg = mode == "comb" ? fmt::format("'{}'", extra.string()) : cases;
    EXPECT_EQ(run("'" + python + "' '" + script.string() + "' " + mode + " '" + in.string() + "' " +
                  arg + " '" + out.string() + "'"),
              0)
        << "Debian's python3 with numpy (tools/setup.sh installs it)";
    return read_rows(out);
}

std::string grid_text() {
    std::string s;
    char buf[32];
    for (float f : tf::log_grid()) {
        std::snprintf(buf, sizeof buf, "%.9g\n", static_cast<double>(f));
        s += buf;
    }
    return s;
}

TEST(SmoothingAgainstNumpy, WindowsAndWeightsOnTheGrid) {
    // Random levels and coherences on the grid, with points that weigh nothing: coherence 0,
    // coherence −1 (not drawn) and a level of −∞.
    std::mt19937 rng(26);
    std::uniform_real_distribution<float> level(-30.0f, 10.0f);
    std::uniform_real_distribution<float> coherence(0.0f, 1.0f);
    std::vector<Point> pts;
    for (float f : tf::log_grid())
        pts.push_back({f, level(rng), 0.0f, coherence(rng)});
    for (std::size_t i = 0; i < pts.size(); i += 17)
        pts[i].coherence = 0.0f;
    for (std::size_t i = 5; i < pts.size(); i += 23)
        pts[i].coherence = -1.0f;
    pts[100].mag_db = -std::numeric_limits<float>::infinity();
    // The first points weigh nothing at all: point 0 keeps its level at 1/24 octave.
    pts[0].coherence = 0.0f;
    pts[1].coherence = 0.0f;
    std::string input;
    char buf[96];
    for (const Point& p : pts) {
        std::snprintf(buf, sizeof buf, "%.9g %.9g %.9g\n", static_cast<double>(p.freq),
                      static_cast<double>(p.mag_db), static_cast<double>(p.coherence));
        input += buf;
    }
    const test::ScratchDir dir;
    const std::uint8_t octaves[] = {1, 3, 24};
    const auto rows = numpy(dir, "smooth", input, "1,3,24");
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t r = 0; r < 3; ++r) {
        SCOPED_TRACE(::testing::Message() << "1/" << int(octaves[r]) << " octave");
        const auto ours = smooth_points(pts, octaves[r]);
        ASSERT_EQ(rows[r].size(), pts.size());
        for (std::size_t i = 0; i < pts.size(); ++i) {
            if (std::isinf(rows[r][i])) {
                EXPECT_EQ(ours[i].mag_db, rows[r][i]) << "point " << i;
            } else {
                EXPECT_NEAR(ours[i].mag_db, rows[r][i], 2e-4) << "point " << i;
            }
        }
    }
}

TEST(CombAgainstNumpy, CleanCurveFlattensTheAnalyticComb) {
    struct Case {
        double ms;
        double rho;
    };
    const Case cases[] = {{1.0, 0.05}, {2.0, 0.02}, {2.0, 0.1},
                          {2.0, 0.3},  {5.0, 0.2},  {10.0, 0.05}};
    std::string list;
    for (const Case& c : cases)
        list += std::to_string(c.ms) + " " + std::to_string(c.rho) + "\n";
    const test::ScratchDir dir;
    const auto rows = numpy(dir, "comb", grid_text(), list);
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t r = 0; r < std::size(cases); ++r) {
        const Case& c = cases[r];
        SCOPED_TRACE(::testing::Message() << c.ms << " ms, rho " << c.rho);
        ASSERT_EQ(rows[r].size(), tf::kGridLen);
        std::vector<Point> pts;
        for (std::size_t i = 0; i < tf::kGridLen; ++i)
            pts.push_back({tf::log_grid()[i], static_cast<float>(rows[r][i]), 0.0f, 1.0f});
        const std::vector<Arrival> arrivals{
            {0.0f, 0.0f}, {static_cast<float>(c.ms), static_cast<float>(20.0 * std::log10(c.rho))}};
        const CleanCurve clean = clean_curve(pts, 0.5f, arrivals);
        const auto& fits = clean.combs[1];
        // Where a ripple was fitted, the clean curve lies near 0 dB (the direct sound alone):
        // about a tenth of the comb is left. Within the first comb period the window of ±1
        // period is lopsided and the fit rougher, so the largest ripple left is judged from
        // there up and the whole fitted range by its mean square.
        const double period = 1000.0 / c.ms;
        double comb_sq = 0.0, clean_sq = 0.0, comb_max = 0.0, clean_max = 0.0;
        std::size_t n = 0;
        std::vector<double> amps;
        for (std::size_t i = 0; i < pts.size(); ++i) {
            if (fits[i] == CombFit{}) continue;
            const double before = rows[r][i];
            const double after = clean.points[i].mag_db;
            comb_sq += before * before;
            clean_sq += after * after;
            ++n;
            comb_max = std::max(comb_max, std::fabs(before));
            if (pts[i].freq >= period) {
                clean_max = std::max(clean_max, std::fabs(after));
                amps.push_back(fits[i].amp_db);
            }
        }
        ASSERT_GT(n, 100u);
        ASSERT_GT(amps.size(), 50u);
        EXPECT_LT(std::sqrt(clean_sq / n), std::sqrt(comb_sq / n) / 5.0);
        EXPECT_LT(clean_max, comb_max / 8.0);
        // A small reflection's ripple is about 8.686·ρ dB; the quadratic trend takes up a
        // little of it, so the fit reads about a tenth low.
        if (c.rho <= 0.1) {
            std::sort(amps.begin(), amps.end());
            EXPECT_NEAR(amps[amps.size() / 2], 8.686 * c.rho, 0.15 * 8.686 * c.rho);
        }
    }
}

}  // namespace
}  // namespace kv::ui::plot
