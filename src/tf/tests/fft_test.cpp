#include "tf/fft.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <memory>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kv::tf::fft {
namespace {

Buffer random_signal(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Buffer x(n);
    for (auto& v : x)
        v = Complex(u(rng), u(rng));
    return x;
}

// Bin k of the DFT in double precision, sign −1 forward and +1 inverse.
std::complex<double> naive_bin(const Buffer& x, std::size_t k, double sign) {
    const std::size_t n = x.size();
    std::complex<double> sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double angle = sign * 2.0 * std::numbers::pi * static_cast<double>((k * i) % n) /
                             static_cast<double>(n);
        sum += std::complex<double>(x[i]) * std::polar(1.0, angle);
    }
    return sum;
}

double l2(const Buffer& x) {
    double s = 0.0;
    for (auto v : x)
        s += std::norm(std::complex<double>(v));
    return std::sqrt(s);
}

// Single-precision rounding grows about with log n times the signal's energy.
double tolerance(std::size_t n, const Buffer& x) {
    return 1e-6 * (std::log2(static_cast<double>(n)) + 1.0) * l2(x);
}

// Which of `count` outputs of a length-n transform to check against the sum written out: all of
// a short one's, a spread (both ends included) of a long one's.
std::vector<std::size_t> checked_bins(std::size_t count, std::size_t n) {
    std::vector<std::size_t> bins;
    const std::size_t stride = n > 5000 ? n / 61 : 1;
    for (std::size_t k = 0; k < count; k += stride)
        bins.push_back(k);
    bins.push_back(count - 1);
    return bins;
}

TEST(Fft, AgreesWithNaiveDftInBothDirections) {
    for (std::size_t n : {4u, 6u, 7u, 97u, 1000u, 4800u, 131072u}) {
        SCOPED_TRACE(n);
        const Buffer x = random_signal(n, static_cast<unsigned>(n));
        const double tol = tolerance(n, x);
        const std::vector<std::size_t> bins = checked_bins(n, n);

        Buffer fwd = x;
        forward(fwd);
        Buffer inv = x;
        inverse(inv);
        double worst = 0.0;
        for (std::size_t k : bins) {
            worst = std::max(worst, std::abs(std::complex<double>(fwd[k]) - naive_bin(x, k, -1.0)));
            worst = std::max(worst, std::abs(std::complex<double>(inv[k]) - naive_bin(x, k, 1.0)));
        }
        EXPECT_LT(worst, tol);
    }
}

// Bluestein's algorithm for lengths with large prime factors: primes (small and large, one whose
// own p − 1 has a large prime factor), a product of two such primes and one with small factors
// besides; a length of small factors alone goes to FFTW whatever the method.
TEST(Fft, BluesteinAgreesWithNaiveDftInBothDirections) {
    for (std::size_t n : {17u, 97u, 1009u, 4807u, 65537u, 2u * 3u * 5021u, 83u * 131u, 4800u}) {
        SCOPED_TRACE(n);
        const Buffer x = random_signal(n, static_cast<unsigned>(n) + 1);
        const double tol = tolerance(n, x);
        const std::vector<std::size_t> bins = checked_bins(n, n);
        double worst = 0.0;
        for (Direction d : {Direction::Forward, Direction::Inverse}) {
            const Plan p(n, d, Effort::Estimate, Plan::Method::Bluestein);
            Buffer y = x;
            p.process(y);
            const double sign = d == Direction::Forward ? -1.0 : 1.0;
            for (std::size_t k : bins)
                worst =
                    std::max(worst, std::abs(std::complex<double>(y[k]) - naive_bin(x, k, sign)));
        }
        EXPECT_LT(worst, tol);
    }
}

TEST(Fft, SmoothLengthsAtLeast) {
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 1}, {1, 1}, {7, 8}, {11, 12}, {13, 15}, {31, 32}, {97, 100}, {2879985, 2880000},
    };
    for (auto [len, want] : cases)
        EXPECT_EQ(smooth_length_at_least(len), want) << len;
}

// The process's virtual memory in bytes, from the kernel's own count.
std::size_t address_space_in_use() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
    return 0;
}

// A long transform in a process that lacks the memory for its plan: std::bad_alloc for the
// caller, never FFTW's abort. Run in a child under an address-space limit that leaves room for
// the plan's work buffer (the data's size) but not for what FFTW takes itself for these lengths
// (several times the data, through Rader's algorithm).
TEST(Fft, ATransformWithoutMemoryForItsPlanThrowsInsteadOfAborting) {
    for (std::size_t n : {std::size_t{1435607}, std::size_t{1439981}}) {
        SCOPED_TRACE(n);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Buffer x = random_signal(n, 9);
            const rlim_t limit = address_space_in_use() + 2 * n * sizeof(Complex);
            const rlimit rl{limit, limit};
            if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(3);
            try {
                forward(x);
                ::_exit(1);
            } catch (const std::bad_alloc&) {
                ::_exit(0);
            } catch (...) {
                ::_exit(2);
            }
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no failure, 2: another exception, 3: no limit";
    }
}

TEST(Fft, ForwardThenInverseIsUnnormalised) {
    const Buffer x = random_signal(4800, 7);
    Buffer y = x;
    forward(y);
    inverse(y);
    for (std::size_t i = 0; i < x.size(); ++i) {
        EXPECT_NEAR(y[i].real(), 4800.0f * x[i].real(), 0.05f);  // 1e-5 of the scale
        EXPECT_NEAR(y[i].imag(), 4800.0f * x[i].imag(), 0.05f);
    }
}

TEST(Fft, SpanOffByOneElementGivesTheSameBitsAsAlignedData) {
    // An 8-byte offset breaks the SIMD alignment the plan was made for.
    const std::size_t n = 1000;
    const Buffer x = random_signal(n, 3);
    Buffer aligned = x;
    forward(aligned);
    Buffer shifted(n + 1);
    std::copy(x.begin(), x.end(), shifted.begin() + 1);
    std::span<Complex> view(shifted.data() + 1, n);
    forward(view);
    for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(view[i], aligned[i]) << i;
}

TEST(Fft, DegenerateLengths) {
    Buffer none;
    forward(none);  // length 0 does nothing
    Buffer one{Complex(2.0f, -3.0f)};
    forward(one);
    EXPECT_EQ(one[0], Complex(2.0f, -3.0f));
    inverse(one);
    EXPECT_EQ(one[0], Complex(2.0f, -3.0f));
}

TEST(Fft, PlanGivenTheWrongLengthThrows) {
    auto p = plan(16, Direction::Forward);
    Buffer x(15);
    EXPECT_THROW(p->process(x), std::invalid_argument);
}

TEST(Fft, PlansAreCachedPerThreadAndUsableFromAnyThread) {
    auto a = plan(512, Direction::Forward);
    EXPECT_EQ(a, plan(512, Direction::Forward));
    EXPECT_NE(a, plan(512, Direction::Inverse));
    PlanHandle other;
    Buffer from_other = random_signal(512, 5);
    Buffer here = from_other;
    std::thread t([&] {
        other = plan(512, Direction::Forward);
        a->process(from_other);  // a handle made on another thread runs here too
    });
    t.join();
    EXPECT_NE(a, other);
    a->process(here);
    for (std::size_t i = 0; i < here.size(); ++i)
        ASSERT_EQ(here[i], from_other[i]);
}

// The cache holds plans by their memory: a thread that meets many long lengths keeps tens of
// megabytes, not gigabytes. A plan the cache let go is gone once its last handle is.
TEST(Fft, PlanCacheIsBoundedByMemory) {
    std::thread t([] {
        constexpr std::size_t kMiB = std::size_t{1} << 20;  // a plan of 16 MiB, by its twiddles
        std::weak_ptr<const Plan> first = plan(kMiB, Direction::Forward);
        std::weak_ptr<const Plan> second = plan(kMiB, Direction::Inverse);
        std::weak_ptr<const Plan> third = plan(3 * kMiB / 2, Direction::Forward);  // 24 MiB
        EXPECT_FALSE(first.expired());
        // Touched again, the first is now the most recently used.
        EXPECT_EQ(first.lock(), plan(kMiB, Direction::Forward));
        std::weak_ptr<const Plan> fourth = plan(3 * kMiB / 2, Direction::Inverse);
        // 80 MiB would be held: the least recently used one went, and nothing more.
        EXPECT_TRUE(second.expired());
        EXPECT_FALSE(first.expired());
        EXPECT_FALSE(third.expired());
        EXPECT_FALSE(fourth.expired());

        // Above half the bound a plan is made for its caller and never kept.
        PlanHandle huge = plan(4 * kMiB, Direction::Forward);
        std::weak_ptr<const Plan> huge_weak = huge;
        EXPECT_NE(huge, plan(4 * kMiB, Direction::Forward));
        huge.reset();
        EXPECT_TRUE(huge_weak.expired());
        // A long prime length holds more than its twiddles, so it is not kept either.
        std::weak_ptr<const Plan> prime = plan(1439993, Direction::Forward);
        EXPECT_TRUE(prime.expired());
        EXPECT_FALSE(third.expired());
    });
    t.join();
}

TEST(Fft, ConcurrentPlanningAndExecutionGiveTheSingleThreadResults) {
    const std::vector<std::size_t> lengths{97, 1000, 4096, 4800, 1021, 16384};
    std::vector<Buffer> inputs;
    std::vector<Buffer> expected;
    for (std::size_t n : lengths) {
        inputs.push_back(random_signal(n, static_cast<unsigned>(n) + 1));
        expected.push_back(inputs.back());
        forward(expected.back());
    }
    std::vector<int> failures(6, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round)
                for (std::size_t i = 0; i < lengths.size(); ++i) {
                    const std::size_t which = (i + static_cast<std::size_t>(t)) % lengths.size();
                    Buffer y = inputs[which];
                    forward(y);
                    if (y != expected[which]) ++failures[static_cast<std::size_t>(t)];
                }
        });
    for (auto& th : threads)
        th.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

// Real signals: the forward bins against the DFT written out, and the inverse of a conjugate-
// symmetric spectrum against the same sum over all of its bins, for even and odd lengths, a
// prime and the longest layer's.
TEST(RealFft, AgreesWithNaiveDftInBothDirections) {
    for (std::size_t n : {1u, 2u, 7u, 97u, 1000u, 4801u, 32768u}) {
        SCOPED_TRACE(n);
        const Buffer noise = random_signal(n, static_cast<unsigned>(n) + 2);
        RealBuffer x(n);
        Buffer as_complex(n);
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = noise[i].real();
            as_complex[i] = Complex(x[i], 0.0f);
        }
        const std::size_t bins = n / 2 + 1;

        Buffer fwd(bins);
        real_plan(n, Direction::Forward)->forward(x, fwd);
        double worst = 0.0;
        for (std::size_t k : checked_bins(bins, n))
            worst = std::max(
                worst, std::abs(std::complex<double>(fwd[k]) - naive_bin(as_complex, k, -1.0)));
        EXPECT_LT(worst, tolerance(n, as_complex));

        // The spectrum the inverse reads: bins 1 … n/2 of noise, mirrored as conjugates.
        Buffer spectrum(n);
        for (std::size_t k = 0; k < bins; ++k) {
            const bool own_mirror = k == 0 || 2 * k == n;
            spectrum[k] = own_mirror ? Complex(noise[k].real(), 0.0f) : noise[k];
            if (!own_mirror) spectrum[n - k] = std::conj(noise[k]);
        }
        Buffer half(spectrum.begin(), spectrum.begin() + static_cast<std::ptrdiff_t>(bins));
        RealBuffer inv(n);
        real_plan(n, Direction::Inverse)->inverse(half, inv);
        worst = 0.0;
        for (std::size_t i : checked_bins(n, n))
            worst = std::max(worst,
                             std::abs(std::complex<double>(inv[i]) - naive_bin(spectrum, i, 1.0)));
        EXPECT_LT(worst, tolerance(n, spectrum));
    }
}

TEST(RealFft, ForwardThenInverseIsUnnormalised) {
    const Buffer noise = random_signal(4800, 8);
    RealBuffer x(4800);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = noise[i].real();
    Buffer bins(2401);
    real_plan(4800, Direction::Forward)->forward(x, bins);
    RealBuffer back(4800);
    real_plan(4800, Direction::Inverse)->inverse(bins, back);
    for (std::size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(back[i], 4800.0f * x[i], 0.05f) << i;
}

// Spans an element off the planned alignment, on either side of either direction, give the
// bits of aligned ones, and the forward transform leaves its input as it was.
TEST(RealFft, SpansOffTheAlignmentGiveTheSameBits) {
    const std::size_t n = 1000;
    const Buffer noise = random_signal(n, 4);
    RealBuffer x(n + 1);  // the signal from element 1 on
    for (std::size_t i = 0; i < n; ++i)
        x[i + 1] = noise[i].real();
    RealBuffer aligned_in(x.begin() + 1, x.end());
    const RealBuffer before = aligned_in;
    const auto fwd = real_plan(n, Direction::Forward);
    const auto inv = real_plan(n, Direction::Inverse);
    Buffer aligned(n / 2 + 1);
    fwd->forward(aligned_in, aligned);
    EXPECT_EQ(aligned_in, before);

    Buffer off(n / 2 + 2);
    const std::span<const float> in_off(x.data() + 1, n);
    const std::span<Complex> out_off(off.data() + 1, n / 2 + 1);
    fwd->forward(in_off, out_off);
    for (std::size_t k = 0; k < aligned.size(); ++k)
        ASSERT_EQ(out_off[k], aligned[k]) << k;

    Buffer bins = aligned;
    RealBuffer back(n);
    inv->inverse(bins, back);
    RealBuffer back_off(n + 1);
    inv->inverse(out_off, std::span<float>(back_off.data() + 1, n));
    for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(back_off[i + 1], back[i]) << i;
}

TEST(RealFft, WrongSizesOrDirectionThrowAndLengthZeroDoesNothing) {
    const auto fwd = real_plan(16, Direction::Forward);
    const auto inv = real_plan(16, Direction::Inverse);
    EXPECT_EQ(fwd, real_plan(16, Direction::Forward));  // cached per thread
    RealBuffer x(16);
    RealBuffer short_x(15);
    Buffer bins(9);
    Buffer short_bins(8);
    EXPECT_THROW(fwd->forward(short_x, bins), std::invalid_argument);
    EXPECT_THROW(fwd->forward(x, short_bins), std::invalid_argument);
    EXPECT_THROW(inv->inverse(short_bins, x), std::invalid_argument);
    EXPECT_THROW(inv->inverse(bins, short_x), std::invalid_argument);
    EXPECT_THROW(fwd->inverse(bins, x), std::invalid_argument);
    EXPECT_THROW(inv->forward(x, bins), std::invalid_argument);
    const auto none = real_plan(0, Direction::Forward);
    EXPECT_EQ(none->bins(), 0u);
    none->forward({}, {});
}

}  // namespace
}  // namespace kv::tf::fft
