#pragma once
// The ids and attribute names of the transfer-function plot's elements: the plot components
// render elements with these ids, and the path builders address their updates to them, so both
// spell them here. Pure; any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv::ui::plot {

inline constexpr std::string_view kMagDimId = "tf-mag-dim";
inline constexpr std::string_view kMagId = "tf-mag";
inline constexpr std::string_view kPhaseDimId = "tf-phase-dim";
inline constexpr std::string_view kPhaseId = "tf-phase";
inline constexpr std::string_view kMagReflectId = "tf-mag-reflect";
inline constexpr std::string_view kMagCleanId = "tf-mag-clean";
inline constexpr std::string_view kCombId = "tf-comb";
inline constexpr std::string_view kCohId = "tf-coh";
inline constexpr std::string_view kIrId = "tf-ir";
inline constexpr std::string_view kSumId = "tf-sum";
inline constexpr std::string_view kAvgId = "tf-avg";
inline constexpr std::string_view kEqCurveId = "tf-eq-curve";
inline constexpr std::string_view kFitCurveId = "tf-fit-curve";
inline constexpr std::string_view kTargetId = "tf-target";
inline constexpr std::string_view kRtaId = "tf-rta";
inline constexpr std::string_view kRtaPeakId = "tf-rta-peak";
// Carries the hover rows and the impulse-response view length.
inline constexpr std::string_view kPlotId = "tf-plot";
inline constexpr std::string_view kSpectrogramId = "tf-spectrogram";

// The octave cells of the fill strip, 31 Hz to 16 kHz.
inline constexpr std::size_t kFillCells = 10;

// `id` is the trace's index in the project's trace list.
std::string stored_mag_id(std::uint64_t id);
std::string stored_phase_id(std::uint64_t id);
// `id` is the source's position in the design's source list.
std::string xover_id(std::uint64_t id);
// `cell` from 0 (31 Hz) to 9 (16 kHz).
std::string fill_id(std::size_t cell);

inline constexpr std::string_view kPathAttr = "d";
inline constexpr std::string_view kStyleAttr = "style";
inline constexpr std::string_view kPointsAttr = "data-pts";
inline constexpr std::string_view kIrRowsAttr = "data-ir";
inline constexpr std::string_view kIrMsAttr = "data-ir-ms";
inline constexpr std::string_view kRtaRowsAttr = "data-rta";
inline constexpr std::string_view kRowAttr = "data-row";

}  // namespace kv::ui::plot
