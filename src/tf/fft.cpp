#include "tf/fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace kv::tf::fft {
namespace {

// Never destroyed: plans held by other threads' caches may be released during process exit.
std::mutex& planner_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

std::atomic<Effort> g_effort{Effort::Estimate};

struct FftwBuffer {
    explicit FftwBuffer(std::size_t n) : p(fftwf_alloc_complex(n)) {
        if (!p) throw std::bad_alloc();
    }
    ~FftwBuffer() { fftwf_free(p); }
    fftwf_complex* p;
};

struct FftwRealBuffer {
    explicit FftwRealBuffer(std::size_t n) : p(fftwf_alloc_real(n)) {
        if (!p) throw std::bad_alloc();
    }
    ~FftwRealBuffer() { fftwf_free(p); }
    float* p;
};

constexpr std::size_t kKeptScratch = std::size_t{1} << 18;

// Measured at 1.4 million points, FFTW's own plans run such lengths 2.3 to 9 times slower than
// a length of small factors and Bluestein's algorithm 5 to 7 times; with the planning a view
// pays (too large a plan to keep), Bluestein's is the slower one even at FFTW's worst lengths.
constexpr Plan::Method kSlowLengthMethod = Plan::Method::Fftw;

// FFTW aborts the process when an allocation of its own fails (while planning, and while running
// plans that buffer or go through Rader's algorithm). Before it is given a long length, the
// memory it may take is asked for here and given back: what is not there is std::bad_alloc, which
// callers turn into an error of their own. Measured at 1.4 million points: a plan holds up to
// five times the data (a prime whose p − 1 has a large prime factor), a run up to the data again.
constexpr std::size_t kProbeFrom = std::size_t{1} << 17;

// Called through a pointer the compiler cannot see through, so that the probe is never elided.
void* (*volatile probe_malloc)(std::size_t) = std::malloc;

void ensure_headroom(std::size_t len, std::size_t values_per_point) {
    if (len < kProbeFrom) return;
    void* p = probe_malloc(len * values_per_point * sizeof(Complex));
    if (p == nullptr) throw std::bad_alloc();
    std::free(p);
}

std::size_t plan_headroom(std::size_t len) {
    return slow_length(len) ? 8 : 2;
}
std::size_t run_headroom(std::size_t len) {
    return slow_length(len) ? 2 : 1;
}

// Spans that FFTW cannot take at the planned alignment go through this buffer.
Buffer& unaligned_scratch() {
    thread_local Buffer scratch;
    return scratch;
}
RealBuffer& unaligned_real_scratch() {
    thread_local RealBuffer scratch;
    return scratch;
}

bool fftw_aligned(const void* p) {
    return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(p))) == 0;
}

// Kept for the next call only while small: one long transform must not pin its size.
template <class B>
void release_if_long(B& scratch) {
    if (scratch.size() > kKeptScratch) B().swap(scratch);
}

void check_len(const char* what, std::size_t want, std::size_t given) {
    if (given != want)
        throw std::invalid_argument(std::string(what) + " of length " + std::to_string(want) +
                                    " given " + std::to_string(given) + " values");
}

unsigned planner_flags(Effort effort) {
    return effort == Effort::Measure ? FFTW_MEASURE : FFTW_ESTIMATE;
}

struct Key {
    std::size_t len;
    Direction direction;
    Effort effort;
    bool operator==(const Key&) const = default;
};
struct KeyHash {
    std::size_t operator()(const Key& k) const {
        return std::hash<std::size_t>()(k.len) ^ (static_cast<std::size_t>(k.direction) << 1) ^
               (static_cast<std::size_t>(k.effort) << 2);
    }
};

// What FFTW holds for a plan, roughly: twiddle factors of about the length, and for a length
// with a large prime factor Rader's or Bluestein's buffers of that size again and more.
std::size_t plan_bytes(std::size_t len) {
    const std::size_t per_value = slow_length(len) ? 4 * sizeof(Complex) : 2 * sizeof(Complex);
    return std::max<std::size_t>(len, 1) * per_value;
}

// Bounded by the memory its plans hold, so that a thread that sees many period lengths, or a few
// very long ones, keeps tens of megabytes at most; least recently used plans go first, and a plan
// larger than half the bound is handed out without being kept. A plan that left the cache stays
// alive while anything still holds its handle.
template <class P>
class PlanCache {
  public:
    static constexpr std::size_t kBudget = std::size_t{64} << 20;
    using Handle = std::shared_ptr<const P>;

    Handle get(const Key& key) {
        ++clock_;
        if (auto it = plans_.find(key); it != plans_.end()) {
            it->second.last_use = clock_;
            return it->second.plan;
        }
        auto made = std::make_shared<const P>(key.len, key.direction, key.effort);
        const std::size_t bytes = plan_bytes(key.len);
        if (bytes > kBudget / 2) return made;
        while (!plans_.empty() && (held_ + bytes > kBudget || plans_.size() >= kMaxPlans)) {
            auto oldest = std::min_element(plans_.begin(), plans_.end(), [](auto& a, auto& b) {
                return a.second.last_use < b.second.last_use;
            });
            held_ -= oldest->second.bytes;
            plans_.erase(oldest);
        }
        plans_.emplace(key, Entry{made, clock_, bytes});
        held_ += bytes;
        return made;
    }

  private:
    static constexpr std::size_t kMaxPlans = 64;
    struct Entry {
        Handle plan;
        std::uint64_t last_use;
        std::size_t bytes;
    };
    std::unordered_map<Key, Entry, KeyHash> plans_;
    std::size_t held_ = 0;
    std::uint64_t clock_ = 0;
};

}  // namespace

// Bluestein: x̂[j] = w[j]·Σ x[k]·w[k]·conj(w[j−k]) with w[k] = e^(∓iπk²/n), a circular
// convolution computed with transforms of a length m ≥ 2n − 1 made of small factors.
struct Chirp {
    std::size_t n;
    std::size_t m;
    Buffer w;       // n values
    Buffer filter;  // the transform of conj(w) laid out circularly over m, divided by m
    std::unique_ptr<const Plan> to;
    std::unique_ptr<const Plan> back;

    Chirp(std::size_t len, Direction direction, Effort effort)
        : n(len), m(smooth_length_at_least(2 * len - 1)), w(len), filter(m) {
        const double sign = direction == Direction::Forward ? -1.0 : 1.0;
        for (std::size_t k = 0; k < n; ++k) {
            // k² mod 2n keeps the angle exact for every length FFTW takes.
            const auto k2 = static_cast<std::uint64_t>(k) * k % (2 * std::uint64_t{n});
            const double angle = sign * M_PI * static_cast<double>(k2) / static_cast<double>(n);
            w[k] =
                Complex(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
        }
        to = std::make_unique<const Plan>(m, Direction::Forward, effort);
        back = std::make_unique<const Plan>(m, Direction::Inverse, effort);
        const float scale = 1.0f / static_cast<float>(m);
        filter[0] = std::conj(w[0]) * scale;
        for (std::size_t k = 1; k < n; ++k)
            filter[k] = filter[m - k] = std::conj(w[k]) * scale;
        to->process(filter);
    }

    void process(std::span<Complex> data) const {
        Buffer work(m);
        for (std::size_t k = 0; k < n; ++k)
            work[k] = data[k] * w[k];
        to->process(work);
        for (std::size_t j = 0; j < m; ++j)
            work[j] *= filter[j];
        back->process(work);
        for (std::size_t j = 0; j < n; ++j)
            data[j] = work[j] * w[j];
    }
};

std::size_t smooth_length_at_least(std::size_t len) {
    std::size_t best = std::numeric_limits<std::size_t>::max();
    for (std::size_t p5 = 1; p5 < best; p5 *= 5) {
        for (std::size_t p35 = p5; p35 < best; p35 *= 3) {
            std::size_t v = p35;
            while (v < len)
                v *= 2;
            best = std::min(best, v);
            if (p35 > len) break;
        }
        if (p5 > len) break;
    }
    return std::max<std::size_t>(best, 1);
}

bool slow_length(std::size_t len) {
    std::size_t rest = len;
    for (std::size_t f : {2, 3, 5, 7, 11, 13}) {
        while (rest > 1 && rest % f == 0)
            rest /= f;
    }
    return rest > 1;
}

void set_effort(Effort effort) {
    g_effort.store(effort, std::memory_order_relaxed);
}
Effort effort() {
    return g_effort.load(std::memory_order_relaxed);
}

Plan::Plan(std::size_t len, Direction direction, Effort effort)
    : Plan(len, direction, effort, kSlowLengthMethod) {}

Plan::Plan(std::size_t len, Direction direction, Effort effort, Method method)
    : len_(len), direction_(direction) {
    if (len == 0) return;
    if (method == Method::Bluestein && slow_length(len)) {
        chirp_ = std::make_unique<const Chirp>(len, direction, effort);
        return;
    }
    if (len > static_cast<std::size_t>(INT_MAX))
        throw std::length_error("FFT length " + std::to_string(len) + " too large");
    FftwBuffer work(len);
    std::memset(work.p, 0, len * sizeof(fftwf_complex));
    ensure_headroom(len, plan_headroom(len));
    const int sign = direction == Direction::Forward ? FFTW_FORWARD : FFTW_BACKWARD;
    std::lock_guard lock(planner_mutex());
    plan_ = fftwf_plan_dft_1d(static_cast<int>(len), work.p, work.p, sign, planner_flags(effort));
    if (!plan_) throw std::runtime_error("FFTW made no plan for length " + std::to_string(len));
}

Plan::~Plan() {
    if (!plan_) return;
    std::lock_guard lock(planner_mutex());
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
}

void Plan::process(std::span<Complex> data) const {
    check_len("FFT", len_, data.size());
    if (len_ == 0) return;
    if (chirp_) {
        chirp_->process(data);
        return;
    }
    ensure_headroom(len_, run_headroom(len_));
    auto* p = reinterpret_cast<fftwf_complex*>(data.data());
    auto plan = static_cast<fftwf_plan>(plan_);
    // Plans are made on fftwf_malloc memory, so data must share its alignment to run directly.
    if (fftw_aligned(p)) {
        fftwf_execute_dft(plan, p, p);
        return;
    }
    Buffer& scratch = unaligned_scratch();
    if (scratch.size() < len_) scratch.resize(len_);
    std::copy(data.begin(), data.end(), scratch.begin());
    auto* s = reinterpret_cast<fftwf_complex*>(scratch.data());
    fftwf_execute_dft(plan, s, s);
    std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(len_), data.begin());
    release_if_long(scratch);
}

RealPlan::RealPlan(std::size_t len, Direction direction, Effort effort)
    : len_(len), direction_(direction) {
    if (len == 0) return;
    if (len > static_cast<std::size_t>(INT_MAX))
        throw std::length_error("FFT length " + std::to_string(len) + " too large");
    FftwRealBuffer real(len);
    FftwBuffer bins(len / 2 + 1);
    std::memset(real.p, 0, len * sizeof(float));
    std::memset(bins.p, 0, (len / 2 + 1) * sizeof(fftwf_complex));
    ensure_headroom(len, plan_headroom(len));
    const int n = static_cast<int>(len);
    std::lock_guard lock(planner_mutex());
    plan_ =
        direction == Direction::Forward
            ? fftwf_plan_dft_r2c_1d(n, real.p, bins.p, planner_flags(effort) | FFTW_PRESERVE_INPUT)
            : fftwf_plan_dft_c2r_1d(n, bins.p, real.p, planner_flags(effort));
    if (!plan_) throw std::runtime_error("FFTW made no plan for length " + std::to_string(len));
}

RealPlan::~RealPlan() {
    if (!plan_) return;
    std::lock_guard lock(planner_mutex());
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
}

void RealPlan::forward(std::span<const float> in, std::span<Complex> out) const {
    if (direction_ != Direction::Forward)
        throw std::invalid_argument("an inverse real FFT plan asked for a forward transform");
    check_len("real FFT", len_, in.size());
    check_len("real FFT's bins", bins(), out.size());
    if (len_ == 0) return;
    ensure_headroom(len_, run_headroom(len_));
    auto plan = static_cast<fftwf_plan>(plan_);
    // The plan leaves its input as it is; FFTW's signature is not const.
    float* src = const_cast<float*>(in.data());
    if (!fftw_aligned(src)) {
        RealBuffer& scratch = unaligned_real_scratch();
        scratch.assign(in.begin(), in.end());
        src = scratch.data();
    }
    if (fftw_aligned(out.data())) {
        fftwf_execute_dft_r2c(plan, src, reinterpret_cast<fftwf_complex*>(out.data()));
    } else {
        Buffer& scratch = unaligned_scratch();
        if (scratch.size() < out.size()) scratch.resize(out.size());
        fftwf_execute_dft_r2c(plan, src, reinterpret_cast<fftwf_complex*>(scratch.data()));
        std::copy_n(scratch.begin(), out.size(), out.begin());
        release_if_long(scratch);
    }
    release_if_long(unaligned_real_scratch());
}

void RealPlan::inverse(std::span<Complex> in, std::span<float> out) const {
    if (direction_ != Direction::Inverse)
        throw std::invalid_argument("a forward real FFT plan asked for an inverse transform");
    check_len("real FFT's bins", bins(), in.size());
    check_len("real FFT", len_, out.size());
    if (len_ == 0) return;
    ensure_headroom(len_, run_headroom(len_));
    auto plan = static_cast<fftwf_plan>(plan_);
    auto* src = reinterpret_cast<fftwf_complex*>(in.data());
    if (!fftw_aligned(src)) {
        Buffer& scratch = unaligned_scratch();
        scratch.assign(in.begin(), in.end());
        src = reinterpret_cast<fftwf_complex*>(scratch.data());
    }
    if (fftw_aligned(out.data())) {
        fftwf_execute_dft_c2r(plan, src, out.data());
    } else {
        RealBuffer& scratch = unaligned_real_scratch();
        if (scratch.size() < out.size()) scratch.resize(out.size());
        fftwf_execute_dft_c2r(plan, src, scratch.data());
        std::copy_n(scratch.begin(), out.size(), out.begin());
    }
    release_if_long(unaligned_scratch());
    release_if_long(unaligned_real_scratch());
}

PlanHandle plan(std::size_t len, Direction direction) {
    thread_local PlanCache<Plan> cache;
    return cache.get(Key{len, direction, effort()});
}

RealPlanHandle real_plan(std::size_t len, Direction direction) {
    thread_local PlanCache<RealPlan> cache;
    return cache.get(Key{len, direction, effort()});
}

void forward(std::span<Complex> data) {
    plan(data.size(), Direction::Forward)->process(data);
}
void inverse(std::span<Complex> data) {
    plan(data.size(), Direction::Inverse)->process(data);
}

}  // namespace kv::tf::fft
