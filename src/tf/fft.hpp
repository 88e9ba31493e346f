#pragma once
// Complex FFTs of any length on FFTW single precision, unnormalised: a forward transform
// followed by an inverse one multiplies by the length.
//
// Plans come from a cache owned by the calling thread; a plan handle may be shared and executed
// from any thread at once. Making and destroying plans is serialised process-wide (the FFTW
// planner is not reentrant); executing them takes no lock.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "tf/complex.hpp"

namespace kv::tf::fft {

enum class Direction : std::uint8_t { Forward, Inverse };

// How hard the planner looks for a fast plan. Estimate plans are made in microseconds and give
// the same bits on every run; Measure plans run up to twice as fast but take from a tenth of a
// second to seconds to make (once per length and process) and may differ between runs.
enum class Effort : std::uint8_t { Estimate, Measure };

// Applies to plans made from now on; Estimate until changed. Set it once at start.
void set_effort(Effort effort);
Effort effort();

// Allocator with the alignment that lets FFTW use its vector code.
template <class T>
struct AlignedAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlign{64};
    AlignedAllocator() = default;
    template <class U>
    AlignedAllocator(const AlignedAllocator<U>&) {}
    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(n * sizeof(T), kAlign));
    }
    void deallocate(T* p, std::size_t) { ::operator delete(p, kAlign); }
    template <class U>
    bool operator==(const AlignedAllocator<U>&) const {
        return true;
    }
};

// Complex buffer for transforms; any span works, these avoid a copy.
using Buffer = std::vector<Complex, AlignedAllocator<Complex>>;
// Real buffer for the transforms of real signals, likewise.
using RealBuffer = std::vector<float, AlignedAllocator<float>>;

// The chirp, filter and transforms of Bluestein's algorithm for one length and direction.
struct Chirp;

class Plan {
  public:
    // How a length with a large prime factor is transformed: FFTW's own plan (what the plan
    // cache makes: measured the faster) or Bluestein's algorithm over transforms of small factors.
    enum class Method : std::uint8_t { Fftw, Bluestein };

    Plan(std::size_t len, Direction direction, Effort effort);
    Plan(std::size_t len, Direction direction, Effort effort, Method method);
    ~Plan();
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;

    std::size_t len() const { return len_; }
    Direction direction() const { return direction_; }

    // Transforms `data` in place. Its size must equal len(); anything else is a programming error
    // and throws std::invalid_argument.
    void process(std::span<Complex> data) const;

  private:
    std::size_t len_;
    Direction direction_;
    void* plan_ = nullptr;  // fftwf_plan, null for length 0 and for Bluestein's algorithm
    std::unique_ptr<const Chirp> chirp_;
};

using PlanHandle = std::shared_ptr<const Plan>;

// Transforms of real signals, about half the work of a complex transform of the same length.
// Forward takes n real values to the n/2 + 1 bins of frequency 0 to n/2 (the others are their
// conjugates); inverse takes those bins back to n real values, unnormalised like Plan: a forward
// transform followed by an inverse one multiplies by the length.
class RealPlan {
  public:
    RealPlan(std::size_t len, Direction direction, Effort effort);
    ~RealPlan();
    RealPlan(const RealPlan&) = delete;
    RealPlan& operator=(const RealPlan&) = delete;

    std::size_t len() const { return len_; }
    std::size_t bins() const { return len_ == 0 ? 0 : len_ / 2 + 1; }
    Direction direction() const { return direction_; }

    // Forward plans only: `in` of len() values, `out` of bins() values, left as it is.
    void forward(std::span<const float> in, std::span<Complex> out) const;
    // Inverse plans only: `in` of bins() values, which the transform overwrites; `out` of len().
    // The imaginary parts of bin 0 (and of bin n/2 for an even length) count as zero.
    // Wrong sizes or the wrong direction are programming errors and throw std::invalid_argument.
    void inverse(std::span<Complex> in, std::span<float> out) const;

  private:
    std::size_t len_;
    Direction direction_;
    void* plan_ = nullptr;  // fftwf_plan, null for length 0
};

using RealPlanHandle = std::shared_ptr<const RealPlan>;

// Whether a length has a prime factor above 13. FFTW plans and runs such lengths through
// Rader's algorithm or worse, several times slower than a length made of small factors and with
// several times the memory.
bool slow_length(std::size_t len);

// The least length of factors 2, 3 and 5 alone that is at least `len`.
std::size_t smooth_length_at_least(std::size_t len);

// The calling thread's plan for this length and direction, made on first use.
PlanHandle plan(std::size_t len, Direction direction);

// The calling thread's plan for real signals of this length and direction, made on first use.
RealPlanHandle real_plan(std::size_t len, Direction direction);

// Convenience: one transform in place with the calling thread's plan.
void forward(std::span<Complex> data);
void inverse(std::span<Complex> data);

}  // namespace kv::tf::fft
