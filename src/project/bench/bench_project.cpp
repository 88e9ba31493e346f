// Saving and loading a project of 100 captured traces (four layers each at 48 kHz), beside bare
// zlib compressing and inflating the same text: the floor that the file format cannot beat.
// Every figure counts the bytes of the uncompressed text.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <cmath>
#include <cstddef>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "project/file.hpp"
#include "project/records.hpp"
#include "project/text_form.hpp"
#include "ron/ron.hpp"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kTraces = 100;

// A loudspeaker-like response: band-passed, a few milliseconds late, with a little measurement
// noise so that the stored integers look like a real capture rather than a clean decay.
std::vector<kv::tf::GridValue> spectrum(std::size_t n, double delay_s, std::mt19937& rng) {
    std::normal_distribution<double> noise(0.0, 0.01);
    std::vector<kv::tf::GridValue> bins(n / 2);
    for (std::size_t k = 0; k < bins.size(); ++k) {
        const double f = static_cast<double>(k) * kRate / static_cast<double>(n);
        const double hp = (f / 60.0) * (f / 60.0);
        const double mag = hp / (1.0 + hp) / std::sqrt(1.0 + std::pow(f / 16000.0, 4.0));
        const double phase = -2.0 * M_PI * f * delay_s;
        bins[k] = {static_cast<float>(mag * std::cos(phase) + noise(rng)),
                   static_cast<float>(mag * std::sin(phase) + noise(rng)),
                   static_cast<float>(0.9 + noise(rng))};
    }
    return bins;
}

kv::project::Session hundred_traces() {
    static const std::size_t sizes[] = {32768, 16384, 4096, 1024};
    std::mt19937 rng(20240101);
    kv::project::Session s;
    s.position = "Position 1";
    for (std::size_t t = 0; t < kTraces; ++t) {
        const double delay = 0.002 + 0.0001 * static_cast<double>(t % 20);
        std::vector<std::vector<kv::tf::GridValue>> spectra;
        std::vector<kv::project::LayerResponse> layers;
        for (std::size_t n : sizes)
            spectra.push_back(spectrum(n, delay, rng));
        for (std::size_t i = 0; i < 4; ++i)
            layers.push_back({sizes[i], spectra[i]});
        kv::project::Trace trace = kv::project::Trace::from_layers(
            "Main L " + std::to_string(t + 1), kRate, 96 + t, 0.7f, layers, {});
        trace.source = "Main " + std::to_string(t % 4);
        trace.position = "Position " + std::to_string(t % 5 + 1);
        trace.id = static_cast<std::uint32_t>(t + 1);
        s.traces.push_back(std::move(trace));
    }
    for (int i = 0; i < 4; ++i)
        s.sources.push_back("Main " + std::to_string(i));
    return s;
}

struct Fixture {
    kv::project::Session session = hundred_traces();
    std::string text = kv::ron::to_string(session).value();
    std::string bytes = kv::project::encode_session(session).value();
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void BM_SaveSession100(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        auto bytes = kv::project::encode_session(f.session);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
    state.counters["text_MB"] = static_cast<double>(f.text.size()) / 1e6;
    state.counters["file_MB"] = static_cast<double>(f.bytes.size()) / 1e6;
}

void BM_LoadSession100(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        auto session = kv::project::read_session(f.bytes);
        if (!session) throw std::runtime_error(session.error());
        benchmark::DoNotOptimize(session);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

// Small files built to cost as much as a load can be made to pay: traces whose layers have long,
// distinct prime lengths (the slowest transforms), either holding one sample each (Arg 0, about
// 3 KB, refused by the check) or every sample a capture stores (Arg 1, about 26 KB: long runs of
// one value, which gzip shrinks a thousandfold), or four all but silent old-form traces of the
// largest FFT (Arg 2, about 1.2 MB that inflate to about 236 MB of text).
std::string hostile_file(int form, std::size_t traces) {
    const bool full = form != 0;
    // Primes just below the longest layer a run makes.
    static const std::uint64_t primes[] = {1439993, 1439981, 1439969, 1439957,
                                           1439923, 1439917, 1439903, 1439899};
    kv::project::Session s;
    for (std::size_t i = 0; i < traces; ++i) {
        kv::project::Trace t = kv::project::Trace::fresh(
            "T" + std::to_string(i), kRate, 0, 0.5f,
            std::vector<kv::tf::GridValue>(kv::tf::kGridLen, {1.0f, 0.0f, 0.9f}));
        if (form == 2) {
            // The old form at its largest, all but silent.
            t.n = std::uint64_t{1} << 23;
            t.h.assign(t.n / 2, {0.0f, 0.0f});
            t.h[1] = {1.0f, 0.0f};
            t.confidence.assign(t.n / 2, 0.0f);
            s.traces.push_back(std::move(t));
            continue;
        }
        kv::project::Layer layer;
        layer.n = primes[i % std::size(primes)];
        layer.scale = 1.0f;
        layer.ir.assign(full ? layer.n / 2 + 48 : 1, 1);
        t.layers = {layer};
        s.traces.push_back(std::move(t));
    }
    return kv::project::encode_session(s).value();
}

void BM_LoadHostileLayers(benchmark::State& state) {
    const int form = static_cast<int>(state.range(0));
    const std::string bytes = hostile_file(form, form == 0 ? 64 : 4);
    std::size_t kept = 0;
    for (auto _ : state) {
        auto session = kv::project::read_session(bytes);
        if (!session) throw std::runtime_error(session.error());
        kept = session->traces.size();
        benchmark::DoNotOptimize(session);
    }
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
    state.counters["traces_kept"] = static_cast<double>(kept);
}

// Files of at most 64 KB, written by gzip at its best, that inflate to as much honest text as
// that allows (tens of MB), all of it needed: traces of full layers of the longest length a run
// makes (Arg 0), old-form traces of 2^20 bins (Arg 1), or one trace of many such layers of
// which only the first is transformed (Arg 2).
kv::project::Session honest_session(int form, std::size_t units) {
    kv::project::Session s;
    auto trace = [](std::size_t i) {
        return kv::project::Trace::fresh(
            "H" + std::to_string(i), kRate, 0, 0.5f,
            std::vector<kv::tf::GridValue>(kv::tf::kGridLen, {1.0f, 0.0f, 0.9f}));
    };
    kv::project::Layer layer;
    layer.n = kv::project::kMaxLayerLen;
    layer.scale = 1.0f;
    layer.ir.assign(layer.n / 2 + 48, 1);
    if (form == 2) {
        s.traces.push_back(trace(0));
        s.traces[0].layers.assign(units, layer);
        return s;
    }
    for (std::size_t i = 0; i < units; ++i) {
        kv::project::Trace t = trace(i);
        if (form == 1) {
            t.n = std::uint64_t{1} << 20;
            t.h.assign(t.n / 2, {0.0f, 0.0f});
            t.h[1] = {1.0f, 0.0f};
            t.confidence.assign(t.n / 2, 0.0f);
        } else {
            t.layers = {layer};
        }
        s.traces.push_back(std::move(t));
    }
    return s;
}

std::string gzip_best(const std::string& text) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, text.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(zs.total_out);
    out.shrink_to_fit();  // the bound's room is not kept
    deflateEnd(&zs);
    return out;
}

std::string honest_file(int form, std::size_t most_bytes) {
    auto encode = [&](std::size_t units) {
        return gzip_best(kv::ron::to_string(honest_session(form, units)).value());
    };
    const std::size_t one = encode(1).size();
    const std::size_t each = encode(2).size() - one;
    std::size_t units = 1 + (most_bytes - one) / each;
    std::string bytes = encode(units);
    while (bytes.size() > most_bytes)
        bytes = encode(--units);
    return bytes;
}

// The peak resident memory of the process from now on: what the load itself takes, not the
// making of its file.
double status_mb(std::string_view key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
    return 0.0;
}
// Returns the resident memory the peak is counted from.
double reset_peak_memory() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_mb("VmRSS:");
}
double peak_memory_mb() {
    return status_mb("VmHWM:");
}

void BM_LoadHonest64k(benchmark::State& state) {
    const std::string bytes = honest_file(static_cast<int>(state.range(0)), 64 * 1024);
    const double base = reset_peak_memory();
    std::size_t text = 0;
    std::size_t kept = 0;
    for (auto _ : state) {
        auto session = kv::project::read_session(bytes);
        if (!session) throw std::runtime_error(session.error());
        kept = session->traces.size();
        benchmark::DoNotOptimize(session);
    }
    text = kv::project::project_file_text(bytes).value().size();
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
    state.counters["text_MB"] = static_cast<double>(text) / 1e6;
    state.counters["traces_kept"] = static_cast<double>(kept);
    state.counters["peak_MB"] = peak_memory_mb();
    state.counters["base_MB"] = base;
}

// The file of the 100 traces inflated as a load does, its trailer honest or claiming 4 GiB: the
// output grows with what the stream yields either way, so the two cost the same time and memory.
// The lying file fails at its trailer.
void inflate_file(benchmark::State& state, bool lying) {
    const Fixture& f = fixture();
    std::string bytes = f.bytes;
    if (lying) {
        for (std::size_t i = bytes.size() - 4; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(0xff);
    }
    const double base = reset_peak_memory();
    for (auto _ : state) {
        auto text = kv::project::project_file_text(bytes);
        if (text.ok() == lying) throw std::runtime_error("unexpected outcome");
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
    state.counters["text_MB"] = static_cast<double>(f.text.size()) / 1e6;
    state.counters["peak_MB"] = peak_memory_mb();
    state.counters["base_MB"] = base;
}

void BM_InflateHonestTrailer(benchmark::State& state) {
    inflate_file(state, false);
}
void BM_InflateLyingTrailer(benchmark::State& state) {
    inflate_file(state, true);
}

// The view of one trace rebuilt from a layer of the longest length a run makes, as a load does
// for every trace within the file's allowance, beside layers of about that length with large
// prime factors (the second is the slowest for FFTW's own plans found so far). Plans are made in
// the timing, as a load of such lengths makes them.
void BM_RebuildLongLayer(benchmark::State& state) {
    kv::project::Trace t = honest_session(0, 1).traces[0];
    t.layers[0].n = static_cast<std::uint64_t>(state.range(0));
    t.layers[0].ir.resize(t.layers[0].n / 2 + 48);
    for (auto _ : state) {
        t.refresh_ir();
        benchmark::DoNotOptimize(t.ir);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.layers[0].n));
}
BENCHMARK(BM_RebuildLongLayer)
    ->Arg(1440000)
    ->Arg(1439993)
    ->Arg(1424363)
    ->Unit(benchmark::kMillisecond);

// A small file naming 100,000 sources and nothing else, read and taken over as Open does.
void BM_LoadSources100k(benchmark::State& state) {
    static const std::string bytes = [] {
        kv::project::Session s;
        // GCC 12 at -O3 warns of an overlapping copy inside the standard library where a literal is
        // put before a new short string: a false -Wrestrict, silenced here alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
        for (int i = 0; i < 100000; ++i)
            s.sources.push_back("S" + std::to_string(i));
#pragma GCC diagnostic pop
        return kv::project::encode_session(s).value();
    }();
    for (auto _ : state) {
        auto session = kv::project::read_session(bytes);
        if (!session) throw std::runtime_error(session.error());
        auto project = kv::project::Project::from_session(std::move(*session), nullptr);
        if (!project || project->project.sources.size() != 100000)
            throw std::runtime_error("sources not taken over");
        benchmark::DoNotOptimize(project);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 100000));
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
}

// A project of 20,000 traces of nothing (about 550 KB of file, 70 MB of text), read and taken
// over as Open does: refused, as no line could carry its state to a client. The time and the peak
// memory of the whole process on the way there (the file is made without holding its session).
void BM_LoadTraces20k(benchmark::State& state) {
    constexpr std::size_t kCount = 20000;
    static const std::string bytes = [] {
        kv::project::Trace t = kv::project::Trace::fresh(
            "", kRate, 0, 0.0f, std::vector<kv::tf::GridValue>(kv::tf::kGridLen, {0, 0, 0}));
        t.source.clear();
        t.position.clear();
        const std::string one = kv::ron::to_string(t).value();
        std::string text = "(traces:[";
        text.reserve(text.size() + kCount * (one.size() + 1) + 2);
        for (std::size_t i = 0; i < kCount; ++i)
            text += (i == 0 ? "" : ",") + one;
        text += "])";
        // A copy, so that the writer's room for the worst case is not held.
        const std::string written = kv::project::gzip_project_bytes(text);
        return std::string(written.data(), written.size());
    }();
    const double base = reset_peak_memory();
    bool refused = false;
    for (auto _ : state) {
        auto session = kv::project::read_session(bytes);
        refused = !session;
        if (session) {
            auto project = kv::project::take_over(std::move(*session), nullptr);
            refused = !project;
            benchmark::DoNotOptimize(project);
        }
        benchmark::DoNotOptimize(session);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
    state.counters["refused"] = refused ? 1.0 : 0.0;
    state.counters["peak_MB"] = peak_memory_mb();
    state.counters["base_MB"] = base;
}

// zlib's own gzip writer at level 1, in one call into a fresh buffer of the worst-case size (a
// save has to put its bytes somewhere new too).
void BM_GzipOnly(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        z_stream zs{};
        deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        const uLong bound = deflateBound(&zs, f.text.size());
        auto out = std::make_unique_for_overwrite<Bytef[]>(bound);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(f.text.data()));
        zs.avail_in = static_cast<uInt>(f.text.size());
        zs.next_out = out.get();
        zs.avail_out = static_cast<uInt>(bound);
        if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
        deflateEnd(&zs);
        benchmark::DoNotOptimize(out.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

// zlib's own gzip reader (header, CRC and length checked) into a fresh buffer of the known
// size, left uninitialised.
void BM_GunzipOnly(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        const std::size_t size = f.text.size() + 1;
        auto out = std::make_unique_for_overwrite<Bytef[]>(size);
        z_stream zs{};
        inflateInit2(&zs, 16 + MAX_WBITS);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(f.bytes.data()));
        zs.avail_in = static_cast<uInt>(f.bytes.size());
        zs.next_out = out.get();
        zs.avail_out = static_cast<uInt>(size);
        if (inflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("inflate");
        inflateEnd(&zs);
        benchmark::DoNotOptimize(out.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

BENCHMARK(BM_SaveSession100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadSession100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadHostileLayers)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadHonest64k)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadSources100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadTraces20k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateHonestTrailer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateLyingTrailer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GzipOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GunzipOnly)->Unit(benchmark::kMillisecond);

}  // namespace
