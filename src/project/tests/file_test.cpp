#include "project/file.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/testing/log_capture.hpp"
#include "tf/ir.hpp"
#include "util/files.hpp"
#include "util/testing/scratch.hpp"

namespace kv::project {
namespace {

namespace fs = std::filesystem;

// ---- fixtures ----

// zlib's own gzip reader, which checks header, CRC and length by itself.
std::string zlib_gunzip(std::string_view bytes) {
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2");
    std::string out;
    char buf[1 << 15];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    }
    const uInt left = zs.avail_in;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END || left != 0) throw std::runtime_error("not one clean gzip member");
    return out;
}

struct ForeignHeader {
    int os = 3;
    uLong time = 1700000000;
    std::string extra = {};
    std::string name = {};
    std::string comment = {};
    bool header_crc = false;
};

// A gzip member as another program would write it, made by zlib's writer.
std::string foreign_gzip(std::string_view text, const ForeignHeader& h, int level = 6) {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::string extra = h.extra, name = h.name, comment = h.comment;
    gz_header head{};
    head.time = h.time;
    head.os = h.os;
    if (!h.extra.empty()) {
        head.extra = reinterpret_cast<Bytef*>(extra.data());
        head.extra_len = static_cast<uInt>(extra.size());
    }
    if (!h.name.empty()) head.name = reinterpret_cast<Bytef*>(name.data());
    if (!h.comment.empty()) head.comment = reinterpret_cast<Bytef*>(comment.data());
    head.hcrc = h.header_crc ? 1 : 0;
    deflateSetHeader(&zs, &head);
    std::string out(deflateBound(&zs, text.size()) + 1024, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

std::vector<tf::GridValue> flat_response(float coherence = 0.9f) {
    return std::vector<tf::GridValue>(tf::kGridLen, tf::GridValue{1.0f, 0.0f, coherence});
}

// A trace as the analyzer would store one: one layer whose impulse is `late` samples after time
// zero.
Trace captured_trace(std::string name, std::string source, int late = 0) {
    constexpr std::size_t kN = 1024;
    std::vector<tf::GridValue> bins(kN / 2);
    for (std::size_t k = 0; k < bins.size(); ++k) {
        const double phase = -2.0 * M_PI * static_cast<double>(k * late) / kN;
        bins[k] = {static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase)), 1.0f};
    }
    const LayerResponse layer{kN, bins};
    Trace t = Trace::from_layers(std::move(name), 48000, 12, 0.5f,
                                 std::span<const LayerResponse>(&layer, 1), {});
    t.source = std::move(source);
    return t;
}

Trace grid_trace(std::string name, std::string source) {
    Trace t = Trace::fresh(std::move(name), 48000, 0, 0.5f, flat_response());
    t.source = std::move(source);
    return t;
}

Session session_with(std::vector<Trace> traces, std::vector<std::string> sources = {}) {
    Session s;
    s.sources = std::move(sources);
    s.traces = std::move(traces);
    s.position = "Position 1";
    return s;
}

// "T0", "T1", …: built by appending, as GCC 12 warns falsely of an overlap in "T" + to_string(i).
std::string trace_name(std::size_t i) {
    std::string name = "T";
    name += std::to_string(i);
    return name;
}

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using test::ScratchDir;

std::string error_of(const Result<std::string>& r) {
    return r.ok() ? "<ok>" : r.error();
}
std::string error_of(const Result<Session>& r) {
    return r.ok() ? "<ok>" : r.error();
}

// What `body` returns, run in a child process whose address space is held to what it uses
// already and `room` more; "killed by signal N" when the child does not come back. What the tests
// before left must not serve the body without counting against the limit: the free memory the
// heap kept is taken up first, blocks of 128 KiB and more are mapped afresh, and the body runs on
// a thread of its own, away from the per-thread caches (transform plans and buffers).
template <class Body>
std::string in_child_with_room(std::size_t room, Body body) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        std::string report;
        ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        ::mallopt(M_ARENA_MAX, 1);
        std::vector<void*> taken;
        for (std::size_t i = 0; i % 1024 != 0 || ::mallinfo2().fordblks > (1u << 20); ++i)
            taken.push_back(std::malloc(256));
        std::thread([&] {
            std::ifstream status("/proc/self/status");
            std::string line;
            std::size_t in_use = 0;
            while (std::getline(status, line))
                if (line.rfind("VmSize:", 0) == 0) in_use = std::stoul(line.substr(7)) * 1024;
            const rlim_t limit = in_use + room;
            const rlimit rl{limit, limit};
            if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(3);
            report = body();
        }).join();
        (void)!::write(out[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string report;
    char buf[256];
    for (ssize_t got; (got = ::read(out[0], buf, sizeof buf)) > 0;)
        report.append(buf, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) return "exit " + std::to_string(WEXITSTATUS(status));
    return report;
}

// ---- the bytes written ----

TEST(ProjectFileBytes, FixedHeaderThenOneLevelOneMemberThatGzipReadersAccept) {
    const std::string text = "(sources:[\"Main L\"],position:\"Position 1\")";
    const std::string bytes = gzip_project_bytes(text);
    const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\xff", 10);
    EXPECT_EQ(bytes.substr(0, 10), header);
    EXPECT_EQ(zlib_gunzip(bytes), text);
    // Same text, same bytes: the header holds no time.
    EXPECT_EQ(gzip_project_bytes(text), bytes);
    EXPECT_EQ(zlib_gunzip(gzip_project_bytes("")), "");
}

TEST(ProjectFileBytes, EncodedSessionIsByteForByteStableAndReadsBack) {
    Session s = session_with({captured_trace("Main L 1", "Main L"), grid_trace("Sub", "Sub")},
                             {"Main L", "Sub"});
    s.name = "Hall A";
    s.dirty = true;
    auto first = encode_session(s);
    auto second = encode_session(s);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(first->substr(0, 10), gzip_project_bytes("").substr(0, 10));
    EXPECT_FALSE(zlib_gunzip(*first).ends_with("\n"));

    auto back = read_session(*first);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->name, "Hall A");
    EXPECT_TRUE(back->dirty);
    ASSERT_EQ(back->traces.size(), 2u);
    // The repairs change nothing the second time round.
    auto again = encode_session(*back);
    ASSERT_TRUE(again.ok());
    auto back_again = read_session(*again);
    ASSERT_TRUE(back_again.ok());
    EXPECT_EQ(*back_again, *back);
}

// ---- what the reader accepts ----

TEST(ProjectFileRead, PlainTextAndForeignGzipHeadersReadLikeTheWrittenForm) {
    const std::string text = "Session(sources:[\"A\"], // hand-edited\n position:\"Stage\")";
    struct Case {
        const char* what;
        std::string content;
    };
    const Case cases[] = {
        {"plain text", text},
        {"written form", gzip_project_bytes(text)},
        {"time and system set", foreign_gzip(text, {})},
        {"extra field", foreign_gzip(text, {.extra = std::string("AB\x04\x00kvpj", 8)})},
        {"file name", foreign_gzip(text, {.name = "show.ron"})},
        {"comment", foreign_gzip(text, {.comment = "exported"})},
        {"header checksum", foreign_gzip(text, {.header_crc = true})},
        {"all of them",
         foreign_gzip(text, {.extra = "xx", .name = "n", .comment = "c", .header_crc = true}, 9)},
        {"data after the member", gzip_project_bytes(text) + "trailing bytes"},
    };
    for (const Case& c : cases) {
        auto s = read_session(c.content);
        ASSERT_TRUE(s.ok()) << c.what << ": " << s.error();
        EXPECT_EQ(s->sources, std::vector<std::string>{"A"}) << c.what;
        EXPECT_EQ(s->position, "Stage") << c.what;
    }
}

TEST(ProjectFileRead, FailureTexts) {
    const std::string good = gzip_project_bytes("(position:\"x\")");
    auto with = [&](std::size_t at, unsigned char value) {
        std::string b = good;
        b[at] = static_cast<char>(value);
        return b;
    };
    auto flipped_bit = [&](std::size_t at) {
        std::string b = good;
        b[at] = static_cast<char>(b[at] ^ 0x01);
        return b;
    };
    std::string bad_header_crc = foreign_gzip("()", {.name = "n", .header_crc = true});
    bad_header_crc[bad_header_crc.find('n') + 2] ^= 0x40;
    // The first deflate block claims the reserved block type.
    std::string bad_block = good;
    bad_block[10] = static_cast<char>(bad_block[10] | 0x06);

    struct Case {
        const char* what;
        std::string content;
        std::string error;
    };
    const Case cases[] = {
        {"empty file", "", "1:1: Expected opening `(` for struct `Session`"},
        {"plain, bad byte", std::string("(position:\"\xff\")"),
         "invalid utf-8 sequence of 1 bytes from index 11"},
        {"plain, cut character", std::string("(position:\"\xe2\x82"),
         "incomplete utf-8 byte sequence from index 11"},
        {"plain, bad byte after accents",
         std::string("(position:\"Salle \u00e9, c\u00f4t\u00e9 jardin \xff\")"),
         "invalid utf-8 sequence of 1 bytes from index 35"},
        {"plain, cut character late",
         std::string("(sources:[\"Main\",\"Sub\"],position:\"\xe2\x82"),
         "incomplete utf-8 byte sequence from index 34"},
        {"only the magic", "\x1f\x8b", "gzip: unexpected end of file"},
        {"method not deflate", with(2, 7), "gzip: invalid gzip header"},
        {"reserved flag", with(3, 0x20), "gzip: invalid gzip header"},
        {"header checksum wrong", bad_header_crc, "gzip: invalid gzip header"},
        {"bad block type", bad_block, "gzip: corrupt deflate stream"},
        {"CRC wrong", flipped_bit(good.size() - 8),
         "gzip: corrupt gzip stream does not have a matching checksum"},
        {"length wrong", flipped_bit(good.size() - 4),
         "gzip: corrupt gzip stream does not have a matching checksum"},
        {"trailer cut", good.substr(0, good.size() - 3), "gzip: unexpected end of file"},
        {"inflates to non-UTF-8", gzip_project_bytes("(position:\"\xc3\")"),
         "gzip: stream did not contain valid UTF-8"},
        {"not a Session", gzip_project_bytes("Sessions()"),
         "1:1-1:9: Expected struct `Session` but found `Sessions`"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(read_session(c.content)), c.error) << c.what;
    }
}

TEST(ProjectFileRead, OneByteIsPlainTextAndAGzipCutAnywhereIsAGzipError) {
    EXPECT_EQ(error_of(read_session("\x1f")).substr(0, 4), "1:1:");
    EXPECT_EQ(error_of(read_session("(")).substr(0, 4), "1:2:");

    const std::string good = gzip_project_bytes("(sources:[\"A\",\"B\"],position:\"Position 1\")");
    for (std::size_t cut = 2; cut < good.size(); ++cut) {
        const std::string error = error_of(read_session(good.substr(0, cut)));
        EXPECT_TRUE(error.starts_with("gzip: ")) << "cut at " << cut << ": " << error;
    }
}

TEST(ProjectFileRead, ChecksRunInTheirOrder) {
    // A broken trailer is reported even though the output is not UTF-8 either.
    std::string both = gzip_project_bytes("\xff\xff");
    both[both.size() - 8] ^= 0x01;
    EXPECT_EQ(error_of(project_file_text(both)),
              "gzip: corrupt gzip stream does not have a matching checksum");
}

// ---- the inflate cap, with a small cap standing in for 512 MiB ----

TEST(ProjectFileCap, HoldsAtTheCapForGzipOnly) {
    constexpr std::size_t kCap = 1000;
    const std::string at_cap(kCap, 'a');
    const std::string over = at_cap + "a";
    // The cut at cap + 1 bytes falls inside a two-byte character.
    const std::string over_mid_char = std::string(kCap, 'a') + "\xc3\xa9";

    auto at = project_file_text(gzip_project_bytes(at_cap), kCap);
    ASSERT_TRUE(at.ok()) << at.error();
    EXPECT_EQ(at->size(), kCap);
    EXPECT_EQ(error_of(project_file_text(gzip_project_bytes(over), kCap)),
              "gzip: inflates past 512 MB");
    EXPECT_EQ(error_of(project_file_text(gzip_project_bytes(std::string(50 * kCap, ' ')), kCap)),
              "gzip: inflates past 512 MB");
    EXPECT_EQ(error_of(project_file_text(gzip_project_bytes(over_mid_char), kCap)),
              "gzip: stream did not contain valid UTF-8");
    // Plain text has no limit of its own.
    auto plain = project_file_text(over, kCap);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->size(), kCap + 1);
}

TEST(ProjectFileCap, ReadSessionPassesTheCapOn) {
    const std::string text = "(" + std::string(200, ' ') + ")";
    EXPECT_TRUE(read_session(gzip_project_bytes(text), text.size()).ok());
    EXPECT_EQ(error_of(read_session(gzip_project_bytes(text), text.size() - 1)),
              "gzip: inflates past 512 MB");
}

// The length in the trailer is the writer's claim: a file inflates as far as its data goes,
// whatever the trailer says, so a few hundred kilobytes claiming gigabytes (or a few bytes) cost
// the memory of what they hold. Run in a child with room for a few times the text.
TEST(ProjectFileGzip, TheTrailersLengthNeverSizesTheOutput) {
    // Text that deflate cannot shrink, so that the file is as large as what it holds.
    std::string text(256 * 1024, ' ');
    std::uint32_t x = 12345;
    for (char& c : text) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>('!' + (x >> 24) % 90);
    }
    const std::string honest = gzip_project_bytes(text);
    auto claiming = [&](std::uint32_t length) {
        std::string bytes = honest;
        for (int i = 0; i < 4; ++i)
            bytes[bytes.size() - 4 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
        return bytes;
    };
    struct Case {
        const char* what;
        std::string bytes;
        std::string expected;
    };
    const std::string mismatch = "gzip: corrupt gzip stream does not have a matching checksum";
    const Case cases[] = {
        {"honest", honest, "read " + std::to_string(text.size())},
        {"claims 4 GiB", claiming(0xffffffffu), mismatch},
        {"claims 512 MiB", claiming(512u << 20), mismatch},
        {"claims 10 bytes", claiming(10), mismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string report = in_child_with_room(std::size_t{16} << 20, [&] {
            auto read = project_file_text(c.bytes);
            return read ? "read " + std::to_string(read->size()) : read.error();
        });
        EXPECT_EQ(report, c.expected);
    }
}

// ---- the repairs made on loading ----

TEST(ProjectFileRepair, SourcesAreBackFilledInTraceOrder) {
    Session s = session_with({grid_trace("one", "B"), grid_trace("two", "A"),
                              grid_trace("three", "B"), grid_trace("Lonely", "")});
    auto back = read_session(*encode_session(s));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->sources, (std::vector<std::string>{"B", "A", "Lonely"}));
    EXPECT_EQ(back->traces[3].source, "Lonely");
    // Sources already listed keep their place; the comparison is exact.
    Session listed = session_with({grid_trace("t", "a"), grid_trace("u", "A")}, {"A", "Z"});
    auto back2 = read_session(*encode_session(listed));
    ASSERT_TRUE(back2.ok());
    EXPECT_EQ(back2->sources, (std::vector<std::string>{"A", "Z", "a"}));
}

TEST(ProjectFileRepair, OldFormTraceIsRebuiltOnTheGrid) {
    Trace old;
    old.name = "Old capture";
    old.source = "Main";
    old.fs = 48000;
    old.n = 16384;
    old.delay_samples = 100;
    old.gate = 0.6f;
    old.h.assign(8192, Pair{0.5f, 0.0f});
    old.confidence.assign(8192, 0.95f);
    old.cal = {1.0f, 2.0f};
    old.visible = false;
    old.id = 7;
    old.flipped = true;
    auto back = read_session(*encode_session(session_with({old}, {"Main"})));
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_EQ(back->traces.size(), 1u);
    const Trace& t = back->traces[0];
    EXPECT_EQ(t.n, 0u);
    EXPECT_EQ(t.h.size(), 240u);
    EXPECT_EQ(t.confidence.size(), 240u);
    ASSERT_EQ(t.layers.size(), 1u);
    EXPECT_EQ(t.layers[0].n, 16384u);
    EXPECT_FALSE(t.ir.empty());
    EXPECT_EQ(t.points.size(), 240u);
    // A flat half-magnitude response stays one on the grid.
    EXPECT_NEAR(t.h[120].first, 0.5f, 1e-3f);
    EXPECT_NEAR(t.confidence[120], 0.95f, 1e-5f);
    // What the conversion does not make stays as read.
    EXPECT_EQ(t.name, "Old capture");
    EXPECT_EQ(t.source, "Main");
    EXPECT_EQ(t.delay_samples, 100u);
    EXPECT_EQ(t.gate, 0.6f);
    EXPECT_EQ(t.cal, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_FALSE(t.visible);
    EXPECT_EQ(t.id, 7u);
    EXPECT_TRUE(t.flipped);
}

TEST(ProjectFileRepair, EveryTraceGetsItsOwnViewAndPointsBack) {
    // Enough traces that the rebuilds are shared out, each with a view of its own.
    std::vector<Trace> traces;
    std::vector<std::vector<float>> views;
    for (int i = 0; i < 40; ++i) {
        Trace t = captured_trace(trace_name(i), "Main", 5 * i);
        views.push_back(t.ir);
        t.ir.clear();
        t.arrivals.clear();
        t.ir_ms = 0.0f;
        t.points.clear();
        traces.push_back(std::move(t));
    }
    ASSERT_NE(views[0], views[39]);
    auto back = read_session(*encode_session(session_with(std::move(traces))));
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_EQ(back->traces.size(), 40u);
    for (std::size_t i = 0; i < 40; ++i) {
        EXPECT_EQ(back->traces[i].name, trace_name(i));
        EXPECT_EQ(back->traces[i].ir, views[i]) << i;
        EXPECT_FALSE(back->traces[i].arrivals.empty()) << i;
        EXPECT_EQ(back->traces[i].points.size(), 240u) << i;
    }
}

TEST(ProjectFileRepair, AnInvalidTraceIsDroppedWithAWarningNotTheProject) {
    test::LogCapture log("Karvelt::engine::project");
    Trace bad = grid_trace("Broken", "Sub");
    bad.confidence.pop_back();
    Session s = session_with({grid_trace("Good 1", "Main"), bad, grid_trace("Good 2", "Main")});
    auto back = read_session(*encode_session(s));
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_EQ(back->traces.size(), 2u);
    EXPECT_EQ(back->traces[0].name, "Good 1");
    EXPECT_EQ(back->traces[1].name, "Good 2");
    // The dropped trace brings no source of its own.
    EXPECT_EQ(back->sources, std::vector<std::string>{"Main"});
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].message,
              "trace dropped: trace \"Broken\": 240 values and 239 confidences, expected 240");
}

// A few hundred bytes must not buy a transform of tens of millions of samples: a layer longer
// than any run makes, or one holding fewer samples than it is long, drops its trace at once.
TEST(ProjectFileRepair, LayersNoCaptureMakesAreDroppedBeforeAnyTransform) {
    auto layer = [](std::uint64_t n, std::size_t samples) {
        Layer l;
        l.n = n;
        l.scale = 1.0f;
        l.ir.assign(samples, 1);
        return l;
    };
    struct Case {
        const char* what;
        std::uint64_t old_n;
        Layer layer;
        std::string dropped;  // the warning's text after the name, empty when loaded
    };
    const Case cases[] = {
        {"2^25 holding one sample", 0, layer(std::uint64_t{1} << 25, 1),
         "layer of 33554432 with 1 samples"},
        {"the longest holding one sample", 0, layer(1440000, 1), "layer of 1440000 with 1 samples"},
        {"a long prime holding one sample", 0, layer(1439993, 1),
         "layer of 1439993 with 1 samples"},
        {"past the longest, full", 0, layer(1440002, 720001),
         "layer of 1440002 with 720001 samples"},
        {"old form of 2^25", std::uint64_t{1} << 25, Layer{}, "FFT size 33554432"},
        {"a 30 s sweep at 48 kHz", 0, layer(1440000, 48 + 720000), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Trace t = grid_trace("T", "Main");
        t.n = c.old_n;
        if (c.layer.n != 0) t.layers = {c.layer};
        const auto bytes = encode_session(session_with({t}, {"Main"}));
        ASSERT_TRUE(bytes.ok());
        if (!c.dropped.empty()) {
            EXPECT_LT(bytes->size(), 8192u);
        }
        test::LogCapture log("Karvelt::engine::project");
        auto back = read_session(*bytes);
        ASSERT_TRUE(back.ok()) << back.error();
        if (c.dropped.empty()) {
            ASSERT_EQ(back->traces.size(), 1u);
            EXPECT_FALSE(back->traces[0].ir.empty());
            EXPECT_TRUE(log.lines().empty());
            continue;
        }
        EXPECT_TRUE(back->traces.empty());
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].message, "trace dropped: trace \"T\": " + c.dropped);
    }
}

// Layers of the longest length a run makes, full as a capture stores them: runs of one value
// that gzip shrinks to a few kilobytes, yet each view costs a tenth of a second of transforms.
// A load rebuilds the views its budget pays for, in order; the others keep what the file stored.
TEST(ProjectFileRepair, ALoadRebuildsTheViewsItsBudgetPaysForTheOthersKeepWhatWasStored) {
    constexpr std::size_t kTraces = 12;
    std::vector<Trace> traces;
    for (std::size_t i = 0; i < kTraces; ++i) {
        Trace t = grid_trace(trace_name(i), "Main");
        Layer l;
        l.n = kMaxLayerLen;
        l.scale = 1.0f;
        l.ir.assign(l.n / 2 + 48, 1);
        t.layers = {l};
        t.ir = {0.25f};  // stands for the view the file holds
        traces.push_back(std::move(t));
    }
    const auto bytes = encode_session(session_with(std::move(traces), {"Main"}));
    ASSERT_TRUE(bytes.ok());
    ASSERT_LT(bytes->size(), 128u * 1024);
    test::LogCapture log("Karvelt::engine::project");
    auto back = read_session(*bytes);
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_EQ(back->traces.size(), kTraces);
    std::size_t rebuilt = 0;
    while (rebuilt < kTraces && back->traces[rebuilt].ir != std::vector<float>{0.25f})
        ++rebuilt;
    EXPECT_GE(rebuilt, 1u);
    ASSERT_LT(rebuilt, kTraces);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), kTraces - rebuilt);
    for (std::size_t i = rebuilt; i < kTraces; ++i) {
        SCOPED_TRACE(i);
        const Trace& t = back->traces[i];
        EXPECT_EQ(t.ir, std::vector<float>{0.25f});
        EXPECT_EQ(t.layers, back->traces[0].layers);  // kept whole for the next save
        EXPECT_EQ(lines[i - rebuilt].message,
                  "trace view kept as stored: trace \"T" + std::to_string(i) +
                      "\": layer of 1440000 is past the views a load rebuilds");
    }
}

// What is read back is what was saved, whatever the sizes of the two files: a view rebuilt by the
// first load is rebuilt alike by the second, one kept as stored stays so. The first file holds an
// old-form trace (its conversion is paid for on the first load only; the saved file holds its
// layer instead), then traces of slow lengths whose files hold no view.
TEST(ProjectFileRepair, ASavedProjectReadsBackAsItWasRead) {
    Trace old = grid_trace("Old", "Main");
    old.n = std::uint64_t{1} << 18;
    old.h.assign(old.n / 2, {1.0f, 0.0f});
    old.confidence.assign(old.n / 2, 0.9f);
    auto without_view = [](std::string name, std::uint64_t n) {
        Trace t = grid_trace(std::move(name), "Main");
        Layer l;
        l.n = n;
        l.scale = 1.0f;
        l.ir.assign(n / 2 + 48, 1);
        t.layers = {l};
        return t;
    };
    // 200003 is prime; 1439993 is 971 times 1483, a view past the budget on its own.
    Session s =
        session_with({old, without_view("Prime", 200003), without_view("Long", 1439993)}, {"Main"});
    auto first = read_session(*encode_session(s));
    ASSERT_TRUE(first.ok()) << first.error();
    auto second = read_session(*encode_session(*first));
    ASSERT_TRUE(second.ok()) << second.error();
    ASSERT_EQ(first->traces.size(), 3u);
    EXPECT_EQ(first->traces[0].n, 0u);
    EXPECT_EQ(first->traces[1].ir.size(), tf::kIrColumns);
    EXPECT_GT(first->traces[1].ir_ms, 0.0f);
    EXPECT_TRUE(first->traces[2].ir.empty());
    EXPECT_EQ(*second, *first);
}

// Every text a file holds is cut to 120 characters as it is read, the project marked repaired in
// the log: a route target of 14 MiB of control characters (a file under a megabyte) and a project
// name of 14 MiB as much as names. A left-out trace is named in the warning and in the reason kept
// for the notice by what is left of its name.
TEST(ProjectFileRepair, EveryTextIsCutTo120CharactersAsItIsRead) {
    const std::string huge(14 << 20, '\x01');
    const std::string long_text(200, 'L');
    Session s = session_with({grid_trace(long_text, long_text)}, {long_text});
    Trace bad = grid_trace(std::string(14 << 10, 'N'), "Sub");
    bad.confidence.pop_back();
    s.traces.push_back(bad);
    s.traces[0].position = long_text;
    s.position = long_text;
    s.name = huge;
    Source strip = Source::named(long_text);
    strip.zones.push_back(Zone{long_text, {}, true, {}});
    strip.routes.push_back(Route{long_text, {}, WingDest{huge}});
    s.design.sources = {strip};
    const auto bytes = encode_session(s);
    ASSERT_TRUE(bytes.ok());
    ASSERT_LT(bytes->size(), 1u << 20);

    test::LogCapture log("Karvelt::engine::project");
    auto back = read_session(*bytes);
    ASSERT_TRUE(back.ok()) << back.error();
    const std::string cut(120, 'L');
    EXPECT_EQ(back->sources, std::vector<std::string>{cut});
    EXPECT_EQ(back->position, cut);
    EXPECT_EQ(back->name, huge.substr(0, 120));
    ASSERT_EQ(back->traces.size(), 1u);
    EXPECT_EQ(back->traces[0].name, cut);
    EXPECT_EQ(back->traces[0].source, cut);
    EXPECT_EQ(back->traces[0].position, cut);
    ASSERT_EQ(back->design.sources.size(), 1u);
    const Source& read = back->design.sources[0];
    EXPECT_EQ(read.name, cut);
    EXPECT_EQ(read.zones.at(0).position, cut);
    EXPECT_EQ(read.routes.at(0).zone, cut);
    EXPECT_EQ(std::get<WingDest>(read.routes.at(0).dest).target, huge.substr(0, 120));
    const std::string why =
        "trace \"" + std::string(120, 'N') + "\": 240 values and 239 confidences, expected 240";
    EXPECT_EQ(back->dropped, std::vector<std::string>{why});
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].message, "project repaired: 11 texts cut to 120 characters");
    EXPECT_EQ(log.lines()[1].message, "trace dropped: " + why);
}

// A project whose traces alone could never reach a client in one line is refused as it is read,
// before any view or display point is made: 20,000 traces of nothing (a file of a few hundred
// kilobytes) take more than 64 MiB in the state.
TEST(ProjectFileRepair, TracesPastWhatALineHoldsAreRefusedNamingTheirCount) {
    Trace empty = grid_trace("", "");
    empty.position.clear();
    Session s;
    s.traces.assign(20000, empty);
    const auto bytes = encode_session(s);
    ASSERT_TRUE(bytes.ok());
    auto back = read_session(*bytes);
    ASSERT_FALSE(back.ok());
    EXPECT_TRUE(back.error().starts_with("20000 traces take at least ")) << back.error();
    EXPECT_TRUE(
        back.error().ends_with(" bytes in the state sent to clients, more than the "
                               "67108864 a line may hold"))
        << back.error();
}

// Text that takes many times its size in memory once read (empty names, bare records) is
// refused as soon as it would take more than the text allows, long before gigabytes; names and
// records of an ordinary size load.
TEST(ProjectFileRepair, ValuesThatTakeManyTimesTheirTextAreRefusedEarly) {
    auto repeated = [](std::string_view head, std::string_view item, std::size_t count) {
        std::string text(head);
        text.reserve(head.size() + item.size() * count + 2);
        for (std::size_t i = 0; i < count; ++i)
            text += item;
        return text + "])";
    };
    struct Case {
        const char* what;
        std::string text;
        std::string error;  // empty when it loads
    };
    const Case cases[] = {
        {"three million empty names", repeated("(sources:[", "\"\",", 3'000'000),
         "The values need more memory than the text's size allows"},
        {"a million bare traces", repeated("(traces:[", "(fs:1,h:[],confidence:[]),", 1'000'000),
         "The values need more memory than the text's size allows"},
        {"a hundred thousand names", repeated("(sources:[", "\"Main L\",", 100'000), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = gzip_project_bytes(c.text);
        auto back = read_session(bytes);
        if (c.error.empty()) {
            ASSERT_TRUE(back.ok()) << back.error();
            EXPECT_EQ(back->sources.size(), 100'000u);
            continue;
        }
        EXPECT_LT(bytes.size(), 256u * 1024);
        ASSERT_FALSE(back.ok());
        EXPECT_TRUE(back.error().ends_with(": " + c.error)) << back.error();
    }
}

// A load that runs out of memory while it rebuilds a view (in FFTW's planning of a long prime
// length, the largest single need) is the load's error, and the next load works: run in a child
// under an address-space limit that leaves room for the text but not for the view's transforms.
TEST(ProjectFileRepair, ALoadThatRunsOutOfMemoryIsAnErrorAndTheNextLoadWorks) {
    Trace t = grid_trace("T", "Main");
    Layer l;
    l.n = 759959;  // a prime whose plan FFTW makes through nested Rader's algorithm
    l.scale = 1.0f;
    l.ir.assign(l.n / 2 + 48, 1);
    t.layers = {l};
    const std::string heavy = encode_session(session_with({t}, {"Main"})).value();
    const std::string light =
        encode_session(session_with({grid_trace("U", "Main")}, {"Main"})).value();
    const std::string report = in_child_with_room(std::size_t{24} << 20, [&] {
        auto first = read_session(heavy);
        auto second = read_session(light);
        return (first ? std::string("loaded") : first.error()) + "|" +
               (second ? std::to_string(second->traces.size()) : second.error());
    });
    EXPECT_EQ(report, "out of memory|1");
}

// ---- reading a file ----

TEST(ProjectFileLoad, ReadsAFileOrGivesTheSystemsTextAlone) {
    ScratchDir dir;
    Session s = session_with({grid_trace("t", "Main")}, {"Main"});
    auto bytes = encode_session(s);
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE(write_atomic(dir / "Show.kvproject", *bytes).ok());
    auto loaded = load_session_file(dir / "Show.kvproject");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->traces.size(), 1u);
    EXPECT_EQ(read_bytes(dir / "Show.kvproject"), *bytes);

    EXPECT_EQ(error_of(load_session_file(dir / "missing.kvproject")), "No such file or directory");
    EXPECT_EQ(error_of(load_session_file(dir.path())), "Is a directory");
    if (::geteuid() != 0) {
        ASSERT_TRUE(write_atomic(dir / "locked.kvproject", *bytes).ok());
        ::chmod((dir / "locked.kvproject").c_str(), 0);
        EXPECT_EQ(error_of(load_session_file(dir / "locked.kvproject")), "Permission denied");
    }
}

}  // namespace
}  // namespace kv::project
