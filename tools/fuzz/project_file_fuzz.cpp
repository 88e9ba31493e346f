// Project files from anyone (Import, Open, the autosave): a file is read as Open reads it and
// taken over as the engine does; what loads is written as a save would and read and taken over
// again, and must give the same text. Whatever fails says why in one short line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "project/file.hpp"
#include "project/records.hpp"
#include "project/text_form.hpp"
#include "ron/ron.hpp"
#include "tools/fuzz/fuzz_checks.hpp"

namespace {

using fuzz::require;
using namespace kv::project;

// Inputs are at most a few kilobytes; a cap this size keeps every run short while still
// letting a small gzip member inflate a thousandfold.
constexpr std::size_t kCap = std::size_t{8} << 20;

Session as_saved(LoadedProject loaded) {
    Session s;
    s.sources = std::move(loaded.project.sources);
    s.traces = std::move(loaded.project.traces);
    s.design = std::move(loaded.project.design);
    s.position = std::move(loaded.project.position);
    s.setup = loaded.setup;
    return s;
}

// The session as the engine would save it after taking it over, or nothing when refused.
std::optional<Session> open(std::string_view bytes) {
    auto read = read_session(bytes, kCap);
    if (!read) {
        require(!read.error().empty() && read.error().find('\n') == std::string::npos);
        return std::nullopt;
    }
    auto taken = Project::from_session(std::move(*read), nullptr);
    if (!taken) return std::nullopt;
    return as_saved(std::move(*taken));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto first = open(input);
    if (!first) return 0;
    auto text = kv::ron::to_string(*first);
    require(text.ok());
    auto saved = encode_session(*first);
    require(saved.ok());
    auto second = open(*saved);
    require(second.has_value());
    auto again = kv::ron::to_string(*second);
    require(again.ok() && *again == *text);
    return 0;
}
