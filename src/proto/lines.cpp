// Encoding and decoding whole lines.
#include <cstddef>
#include <utility>

#include "proto/codec.hpp"

namespace kv::proto {

namespace {

constexpr std::size_t kListMemoryFloor = std::size_t{1} << 20;

template <class T>
Result<std::string> line_of(const T& message) {
    std::string out;
    auto written = ron::append(out, message);
    if (!written) return Err{std::move(written.error())};
    out.push_back('\n');
    return out;
}

}  // namespace

Result<std::string> Command::to_line() const {
    return line_of(*this);
}

Result<Command> Command::from_line(std::string_view line) {
    // The lists of a line may take in memory what the line takes in text, and a little besides:
    // every list a client writes takes less, while one of short items (`[0,0,…]`) would take
    // several times the line. Strings take no more than their text, so a line's reading stays
    // within a few times its size.
    ron::Options options;
    options.memory_limit = kListMemoryFloor + line.size();
    return ron::from_str<Command>(line, options);
}

Result<std::string> ToUi::to_line() const {
    return line_of(*this);
}

Result<ToUi> ToUi::from_line(std::string_view line) {
    return ron::from_str<ToUi>(line);
}

Result<SharedLine> frames_line(const Frames& frames) {
    auto line = std::make_shared<std::string>();
    // A full frame writes about 70 kB; one reservation spares the growth copies.
    line->reserve(frames.transfer || frames.meter ? 96 * 1024 : 64);
    line->append(kFramesLinePrefix);
    auto written = ron::append(*line, frames);
    if (!written) return Err{std::move(written.error())};
    line->append(")\n");
    return SharedLine(std::move(line));
}

Result<SharedDelta> SharedDelta::make(Delta delta) {
    auto entry = std::make_shared<Entry>();
    auto written = ron::append(entry->body, delta);
    if (!written) return Err{std::move(written.error())};
    entry->delta = std::move(delta);
    return SharedDelta(std::move(entry));
}

std::string SharedDelta::head(std::uint32_t ack) {
    return "Delta(ack:" + std::to_string(ack) + ",delta:";
}

std::string SharedDelta::line(std::uint32_t ack) const {
    std::string out = head(ack);
    out.reserve(out.size() + body().size() + kDeltaLineTail.size());
    out.append(body());
    out.append(kDeltaLineTail);
    return out;
}

}  // namespace kv::proto
