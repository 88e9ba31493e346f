// Calibration files as anyone may write them: whatever parses gives pairs in the physical
// range, sorted by frequency, and a curve of 240 finite levels within that range; whatever fails
// says why in one short line.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "strip/miccal.hpp"
#include "tf/grid.hpp"
#include "tools/fuzz/fuzz_checks.hpp"

using fuzz::require;
namespace miccal = kv::strip::miccal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto pairs = miccal::parse(text);
    if (!pairs) {
        require(!pairs.error().empty() && pairs.error().size() < 200);
        require(pairs.error().find('\n') == std::string_view::npos);
        return 0;
    }
    require(!pairs->empty());
    for (std::size_t i = 0; i < pairs->size(); ++i) {
        const auto [hz, db] = (*pairs)[i];
        require(std::isfinite(hz) && hz >= miccal::kMinFrequencyHz);
        require(std::isfinite(db) && std::fabs(db) <= miccal::kMaxLevelDb);
        if (i > 0) require((*pairs)[i - 1].first <= hz);
    }
    const auto curve = miccal::curve_from_pairs(*pairs);
    require(curve.size() == kv::tf::kGridLen);
    for (float v : curve)
        require(std::isfinite(v) && std::fabs(v) <= miccal::kMaxLevelDb);
    return 0;
}
