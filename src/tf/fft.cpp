#include "tf/fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <climits>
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

constexpr std::size_t kKeptScratch = std::size_t{1} << 18;

// Spans that FFTW cannot take at the planned alignment go through this buffer.
Buffer& unaligned_scratch() {
    thread_local Buffer scratch;
    return scratch;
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
class PlanCache {
  public:
    static constexpr std::size_t kBudget = std::size_t{64} << 20;

    PlanHandle get(const Key& key) {
        ++clock_;
        if (auto it = plans_.find(key); it != plans_.end()) {
            it->second.last_use = clock_;
            return it->second.plan;
        }
        auto made = std::make_shared<const Plan>(key.len, key.direction, key.effort);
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
        PlanHandle plan;
        std::uint64_t last_use;
        std::size_t bytes;
    };
    std::unordered_map<Key, Entry, KeyHash> plans_;
    std::size_t held_ = 0;
    std::uint64_t clock_ = 0;
};

}  // namespace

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

Plan::Plan(std::size_t len, Direction direction, Effort effort) : len_(len), direction_(direction) {
    if (len == 0) return;
    if (len > static_cast<std::size_t>(INT_MAX))
        throw std::length_error("FFT length " + std::to_string(len) + " too large");
    FftwBuffer work(len);
    std::memset(work.p, 0, len * sizeof(fftwf_complex));
    const int sign = direction == Direction::Forward ? FFTW_FORWARD : FFTW_BACKWARD;
    const unsigned flags = effort == Effort::Measure ? FFTW_MEASURE : FFTW_ESTIMATE;
    std::lock_guard lock(planner_mutex());
    plan_ = fftwf_plan_dft_1d(static_cast<int>(len), work.p, work.p, sign, flags);
    if (!plan_) throw std::runtime_error("FFTW made no plan for length " + std::to_string(len));
}

Plan::~Plan() {
    if (!plan_) return;
    std::lock_guard lock(planner_mutex());
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
}

void Plan::process(std::span<Complex> data) const {
    if (data.size() != len_)
        throw std::invalid_argument("FFT of length " + std::to_string(len_) + " given " +
                                    std::to_string(data.size()) + " values");
    if (len_ == 0) return;
    auto* p = reinterpret_cast<fftwf_complex*>(data.data());
    auto plan = static_cast<fftwf_plan>(plan_);
    // Plans are made on fftwf_malloc memory, so data must share its alignment to run directly.
    if (fftwf_alignment_of(reinterpret_cast<float*>(p)) == 0) {
        fftwf_execute_dft(plan, p, p);
        return;
    }
    Buffer& scratch = unaligned_scratch();
    if (scratch.size() < len_) scratch.resize(len_);
    std::copy(data.begin(), data.end(), scratch.begin());
    auto* s = reinterpret_cast<fftwf_complex*>(scratch.data());
    fftwf_execute_dft(plan, s, s);
    std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(len_), data.begin());
    // Kept for the next call only while small: one long transform must not pin its size.
    if (scratch.size() > kKeptScratch) Buffer().swap(scratch);
}

PlanHandle plan(std::size_t len, Direction direction) {
    thread_local PlanCache cache;
    return cache.get(Key{len, direction, effort()});
}

void forward(std::span<Complex> data) {
    plan(data.size(), Direction::Forward)->process(data);
}
void inverse(std::span<Complex> data) {
    plan(data.size(), Direction::Inverse)->process(data);
}

}  // namespace kv::tf::fft
