// Filter and band responses against textbook forms evaluated outside our code: numpy builds the
// Butterworth denominators from their poles, the Linkwitz–Riley squares, the RBJ cookbook's
// analogue prototypes of peaks and shelves and the processor's own filter polynomials, all in
// double precision, on a table of frequencies; ours must agree within 0.01 dB and 0.1°.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "strip/design.hpp"
#include "util/testing/scratch.hpp"

namespace kv::strip {
namespace {

namespace fs = std::filesystem;

constexpr const char* kScript = R"PY(
import sys
import numpy as np

def butterworth_den(n):
    k = np.arange(n)
    poles = np.exp(1j * np.pi * (2 * k + n + 1) / (2 * n))
    return np.poly(poles)  # coefficients of prod(s - p_k), highest power first

def bw(n, s):
    return 1.0 / np.polyval(butterworth_den(n), s)

def rbj(kind, gain_db, q, s):
    a = 10 ** (gain_db / 40)
    r = np.sqrt(a) / q
    if kind == 'peak':
        return np.polyval([1, a / q, 1], s) / np.polyval([1, 1 / (a * q), 1], s)
    if kind == 'lowshelf':
        return a * np.polyval([1, r, a], s) / np.polyval([a, r, 1], s)
    return a * np.polyval([a, r, 1], s) / np.polyval([1, r, a], s)

def galileo_base(w):
    r = 1j * w / 1.03
    return 1.0 / np.polyval([1, 1 / 0.91, 1], r)

def processor(kind, w):
    b = galileo_base(w)
    if kind == 'ghp':
        return (1j * w / 1.03) ** 2 * b
    if kind == 'glp':
        u = 1j * w / 3.1
        return b / (1 + 1j * w / 3.3) * np.polyval([1, 1 / 2.2, 1], u)
    t = 1j * w / 0.33
    return b * np.polyval([1, 1 / 2.7, 1], t) * (0.33 / 1.03) ** 2

out = []
for line in open(sys.argv[1]):
    f = line.split()
    kind = f[0]
    if kind in ('bwlp', 'bwhp', 'lrlp', 'lrhp'):
        n, hz, freq = int(f[1]), float(f[2]), float(f[3])
        w = freq / hz
        s = 1j * w if kind.endswith('lp') else 1 / (1j * w)
        h = bw(n, s) if kind.startswith('bw') else bw(n, s) ** 2
    elif kind in ('peak', 'lowshelf', 'highshelf'):
        gain, q, hz, freq = float(f[1]), float(f[2]), float(f[3]), float(f[4])
        h = rbj(kind, gain, q, 1j * freq / hz)
    else:
        hz, freq = float(f[1]), float(f[2])
        h = processor(kind, freq / hz)
    out.append('%.12g %.12g' % (20 * np.log10(abs(h)), np.degrees(np.angle(h))))
open(sys.argv[2], 'w').write('\n'.join(out) + '\n')
)PY";

struct Case {
    std::string line;  // what the script reads
    std::complex<float> ours;
};

std::string fmt(double v) {
    std::ostringstream o;
    o.precision(9);
    o << v;
    return o.str();
}

std::vector<Case> cases() {
    const float freqs[] = {20.0f,   63.0f,   150.0f,  333.0f,  707.0f,
                           1000.0f, 1414.0f, 2500.0f, 6000.0f, 20000.0f};
    std::vector<Case> out;
    for (int order : {1, 2, 3, 4, 5, 8}) {
        for (float f : freqs) {
            const project::Filter bw{true, project::FilterKind::Butterworth,
                                     static_cast<std::uint8_t>(order * 6), 1000.0f};
            out.push_back({"bwlp " + std::to_string(order) + " 1000 " + fmt(f),
                           filter_response(bw, f, true)});
            out.push_back({"bwhp " + std::to_string(order) + " 1000 " + fmt(f),
                           filter_response(bw, f, false)});
        }
    }
    for (int half : {1, 2, 4}) {
        for (float f : freqs) {
            const project::Filter lr{true, project::FilterKind::LinkwitzRiley,
                                     static_cast<std::uint8_t>(half * 12), 700.0f};
            out.push_back(
                {"lrlp " + std::to_string(half) + " 700 " + fmt(f), filter_response(lr, f, true)});
            out.push_back(
                {"lrhp " + std::to_string(half) + " 700 " + fmt(f), filter_response(lr, f, false)});
        }
    }
    struct Proc {
        const char* name;
        project::FilterKind kind;
    };
    for (const Proc p :
         {Proc{"ghp", project::FilterKind::GalileoHp}, Proc{"glp", project::FilterKind::GalileoLp},
          Proc{"gel", project::FilterKind::GalileoElliptic}}) {
        for (float f : freqs) {
            const project::Filter g{true, p.kind, 24, 500.0f};
            out.push_back({std::string(p.name) + " 500 " + fmt(f), filter_response(g, f, false)});
        }
    }
    struct BandKindName {
        const char* name;
        project::BandKind kind;
    };
    for (const BandKindName k : {BandKindName{"peak", project::BandKind::Peak},
                                 BandKindName{"lowshelf", project::BandKind::LowShelf},
                                 BandKindName{"highshelf", project::BandKind::HighShelf}}) {
        for (float gain : {-12.0f, -3.5f, 6.0f, 12.0f}) {
            for (float q : {0.5f, 0.70710677f, 1.4f, 6.0f}) {
                for (float hz : {90.0f, 1200.0f, 9000.0f}) {
                    for (float f : freqs) {
                        const project::Band b{hz, gain, q, true, k.kind};
                        out.push_back({std::string(k.name) + " " + fmt(gain) + " " + fmt(q) + " " +
                                           fmt(hz) + " " + fmt(f),
                                       response(b, f)});
                    }
                }
            }
        }
    }
    return out;
}

int run(const std::string& cmd) {
    return std::system(cmd.c_str());
}

TEST(StripAgainstNumpy, FiltersAndBandsWithinAHundredthOfADb) {
    const std::string python = KV_PYTHON3;
    // The set-up script installs numpy, so a missing one is a broken environment, not a skip.
    ASSERT_FALSE(python.empty()) << "Debian's python3 was not found";
    ASSERT_EQ(run("'" + python + "' -c 'import numpy' 2>/dev/null"), 0)
        << "python3-numpy is not installed";

    const test::ScratchDir scratch;
    const fs::path& dir = scratch.path();
    const std::vector<Case> all = cases();
    {
        std::ofstream(dir / "check.py") << kScript;
        std::ofstream list(dir / "cases.txt");
        for (const Case& c : all)
            list << c.line << '\n';
    }
    ASSERT_EQ(run("'" + python + "' '" + (dir / "check.py").string() + "' '" +
                  (dir / "cases.txt").string() + "' '" + (dir / "expected.txt").string() + "'"),
              0);
    std::ifstream expected(dir / "expected.txt");
    std::size_t checked = 0;
    for (const Case& c : all) {
        double db = 0.0, deg = 0.0;
        ASSERT_TRUE(expected >> db >> deg) << c.line;
        const std::complex<double> v(c.ours.real(), c.ours.imag());
        const double our_db = 20.0 * std::log10(std::abs(v));
        const double our_deg = std::arg(v) * 180.0 / M_PI;
        EXPECT_NEAR(our_db, db, 0.01) << c.line;
        EXPECT_NEAR(std::remainder(our_deg - deg, 360.0), 0.0, 0.1) << c.line;
        ++checked;
    }
    EXPECT_EQ(checked, all.size());
}

}  // namespace
}  // namespace kv::strip
