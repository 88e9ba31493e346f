// Live frames: a Frames line with a full transfer frame and a meter frame, written once per owner
// pass and read by every client; and the line reader over a buffered stream.
#include <benchmark/benchmark.h>

#include <string>

#include <boost/asio/buffered_read_stream.hpp>
#include <boost/asio/io_context.hpp>

#include "proto/line.hpp"
#include "proto/tests/fixtures.hpp"
#include "proto/tests/scripted_stream.hpp"
#include "proto/to_ui.hpp"

namespace {

using namespace kv::proto;

Frames full_frames() {
    return Frames{testing::full_snapshot(), testing::full_meter()};
}

void BM_EncodeFrames(benchmark::State& state) {
    const Frames frames = full_frames();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto line = frames_line(frames);
        bytes += (*line)->size();
        benchmark::DoNotOptimize(line);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeFrames)->Unit(benchmark::kMicrosecond);

void BM_DecodeFrames(benchmark::State& state) {
    const std::string line = *ToUi(full_frames()).to_line();
    state.counters["line_bytes"] = static_cast<double>(line.size());
    for (auto _ : state) {
        auto message = ToUi::from_line(line);
        if (!message.ok()) state.SkipWithError(message.error().c_str());
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_DecodeFrames)->Unit(benchmark::kMicrosecond);

// One line of the given length through an 8 KiB buffered reader, the engine's set-up.
void BM_ReadLine(benchmark::State& state) {
    const auto length = static_cast<std::size_t>(state.range(0));
    std::string line;
    line.reserve(length + 1);
    for (auto _ : state) {
        boost::asio::io_context io;
        testing::ScriptedStream stream(io, length, 'a', "\n", 65536);
        boost::asio::buffered_read_stream<testing::ScriptedStream&> reader(stream,
                                                                           kReaderBufferBytes);
        line.clear();
        boost::system::error_code ec;
        benchmark::DoNotOptimize(read_line_limited(reader, line, ec));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (length + 1)));
}
BENCHMARK(BM_ReadLine)->Arg(100)->Arg(80 * 1024)->Arg(4 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
