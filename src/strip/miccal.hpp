#pragma once
// Microphone calibration files and the calibration library (the folder `miccal` of the
// configuration folder): checking and reading a file, parsing its frequency / dB pairs, adding a
// text to the library, listing and removing entries, and turning a file into a curve of 240 dB
// values on the frequency grid.
//
// Names that clients send are plain library names, never paths. A calibration chosen by absolute
// path is read only where the engine owner adopts it into the library at its start.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace kv::strip::miccal {

inline constexpr std::size_t kMaxFileBytes = 1048576;
// A pair outside these refuses the whole file: no microphone deviates by more than 200 dB, and
// a frequency far below 1 Hz is a mistake whose ratios overflow the interpolation.
inline constexpr float kMaxLevelDb = 200.0f;
inline constexpr float kMinFrequencyHz = 0.001f;

// (frequency in Hz, level in dB)
using CalPair = std::pair<float, float>;

// The text of a regular file of at most 1 MiB. The file is opened without blocking (a FIFO or
// device never stalls the caller), judged on the open descriptor, and never read past 1 MiB + 1
// bytes, so a file that grows meanwhile is refused rather than read whole.
Result<std::string> check_file(const std::filesystem::path& path);

// The valid pairs, sorted by frequency (equal frequencies keep their order), or
// "no frequency / dB pairs found", or, for the first valid pair out of range, "line {n}: level
// {field} dB is outside ±200 dB" or "line {n}: frequency {field} Hz is below 0.001 Hz".
Result<std::vector<CalPair>> parse(std::string_view text);

// What `check_file` and `parse` make of a file holding `text`: its pairs, or the first refusal
// (a text over 1 MiB, bytes that are not UTF-8, no pairs, a pair out of range). A text that comes
// without a file is judged by this, so that the library never holds what its reader refuses.
Result<std::vector<CalPair>> check_text(std::string_view text);

// <config>/miccal, not created; nothing without a configuration folder.
std::optional<std::filesystem::path> library_dir();

// Stores the text under a name made from the hint (numbered when another text holds that name,
// reused when the same text does) and returns the name. A text that `check_text` refuses is not
// stored: "Not a calibration file: {}" with its refusal.
Result<std::string> add(std::string_view hint, std::string_view text);
Result<std::string> add_in(const std::filesystem::path& library, std::string_view hint,
                           std::string_view text);

// The name `add` would store the text under now, with its refusals; nothing is written.
Result<std::string> library_name(std::string_view hint, std::string_view text);

// The names of the library's entries: regular files not beginning with a dot, sorted without
// regard to letter case.
std::vector<std::string> list();
std::vector<std::string> list_in(const std::filesystem::path& library);

// A plain file name of the library: not empty, no slash or backslash, no drive prefix, no NUL,
// not beginning with a dot.
bool is_library_name(std::string_view name);

// The curve of a library entry: empty for an empty or non-library name (not logged), without a
// configuration folder, or when the file cannot be read or parsed (logged as a warning).
std::vector<float> load_library_name(std::string_view name);
std::vector<float> load_library_name_in(const std::filesystem::path& library,
                                        std::string_view name);
// What a pick from a client means: always a library name.
inline std::vector<float> load(std::string_view pick) {
    return load_library_name(pick);
}

// The curve of a file chosen by absolute path, for the engine owner's adoption at start only;
// a relative path gives an empty curve.
std::vector<float> load_adopted_path(const std::filesystem::path& path);

// 240 levels on the grid, linear in log frequency between the pairs and constant beyond the
// first and last; empty for no pairs.
std::vector<float> curve_from_pairs(std::span<const CalPair> pairs);

// Deletes a library entry. Errors: "no config folder", "\"{}\" is not in the calibration
// library" for a name that is not a plain library name, "\"{}\" not removed: {}" with the
// system's text.
Status<> remove(std::string_view name);
Status<> remove_in(const std::filesystem::path& library, std::string_view name);

}  // namespace kv::strip::miccal
