#include "project/file.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <variant>

#include "log/log.hpp"
#include "project/names.hpp"
#include "project/text_form.hpp"
#include "ron/ron.hpp"
#include "tf/fft.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"
#include "util/workers.hpp"

namespace kv::project {

namespace fs = std::filesystem;

namespace {

constexpr std::array<unsigned char, 10> kGzipHeader = {0x1f, 0x8b, 0x08, 0x00, 0x00,
                                                       0x00, 0x00, 0x00, 0x04, 0xff};

// zlib counts in 32-bit units; larger inputs go through in pieces.
constexpr std::size_t kZlibChunk = std::size_t{1} << 30;

void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t get_le32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

std::uint32_t crc_of(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// UTF-8 validation that runs over the ASCII start of a text a word at a time: project texts
// are almost all ASCII, and a loaded project is checked whole.
std::optional<utf8::Error> validate_utf8(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080ull) break;
    }
    auto error = utf8::validate(s.substr(i));
    if (error) error->valid_up_to += i;
    return error;
}

constexpr std::string_view kBadHeader = "invalid gzip header";
constexpr std::string_view kCutShort = "unexpected end of file";
constexpr std::string_view kBadDeflate = "corrupt deflate stream";
constexpr std::string_view kBadTrailer = "corrupt gzip stream does not have a matching checksum";

// Where the deflate stream starts, after the header with its optional parts; or the failure text.
Result<std::size_t> skip_gzip_header(std::string_view in) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    if (n < 10) return Err{std::string(kCutShort)};
    if (p[0] != 0x1f || p[1] != 0x8b || p[2] != 8) return Err{std::string(kBadHeader)};
    const unsigned flags = p[3];
    if (flags & 0xe0) return Err{std::string(kBadHeader)};  // reserved bits must be clear
    std::size_t at = 10;
    if (flags & 0x04) {  // FEXTRA
        if (n - at < 2) return Err{std::string(kCutShort)};
        const std::size_t len = std::size_t{p[at]} | std::size_t{p[at + 1]} << 8;
        at += 2;
        if (n - at < len) return Err{std::string(kCutShort)};
        at += len;
    }
    for (unsigned flag : {0x08u, 0x10u}) {  // FNAME, then FCOMMENT: zero-terminated
        if (!(flags & flag)) continue;
        const void* end = std::memchr(p + at, 0, n - at);
        if (end == nullptr) return Err{std::string(kCutShort)};
        at = static_cast<std::size_t>(static_cast<const unsigned char*>(end) - p) + 1;
    }
    if (flags & 0x02) {  // FHCRC: the low half of the CRC-32 of the header before it
        if (n - at < 2) return Err{std::string(kCutShort)};
        const unsigned want = unsigned{p[at]} | unsigned{p[at + 1]} << 8;
        if ((crc_of(in.substr(0, at)) & 0xffffu) != want) return Err{std::string(kBadHeader)};
        at += 2;
    }
    return at;
}

class Inflater {
  public:
    Inflater() {
        if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
    }
    ~Inflater() { inflateEnd(&zs_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    z_stream& stream() { return zs_; }

  private:
    z_stream zs_{};
};

// Bytes grown as the inflater produces them, never written before it writes them. realloc moves
// a large block by remapping its pages, so growing copies nothing and never holds two blocks.
class GrownBytes {
  public:
    GrownBytes() = default;
    GrownBytes(GrownBytes&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    GrownBytes& operator=(GrownBytes&&) = delete;
    GrownBytes(const GrownBytes&) = delete;
    ~GrownBytes() { std::free(data_); }

    std::string_view view() const { return {data_, size_}; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    char* end() { return data_ + size_; }
    void grew_by(std::size_t n) { size_ += n; }
    void cut_to(std::size_t n) { size_ = std::min(size_, n); }

    // Room for at least `more` bytes beyond the size, and at most `limit` in all.
    void make_room(std::size_t more, std::size_t limit) {
        const std::size_t want = std::min(limit, size_ + more);
        if (want <= capacity_) return;
        void* grown = std::realloc(data_, want);
        if (grown == nullptr) throw std::bad_alloc();
        data_ = static_cast<char*>(grown);
        capacity_ = want;
    }

  private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

struct Inflated {
    GrownBytes text;
    bool over_cap = false;  // stopped at cap + 1 bytes before the stream ended
};

// How much room the output gets each time it fills: doubling while small, then steps of 64 MiB,
// so that the room held beyond the text (which an address-space limit counts) stays small.
std::size_t next_room(std::size_t size) {
    constexpr std::size_t kFirst = std::size_t{64} << 10;
    constexpr std::size_t kLargestStep = std::size_t{64} << 20;
    return std::clamp(size, kFirst, kLargestStep);
}

// Inflates the one member of a gzip content, keeping at most cap + 1 bytes of output. The output
// grows with what the stream yields: the trailer's length is the writer's claim, read only once
// the stream has ended, to be checked. The trailer is checked only when the stream ended within
// the cap.
Result<Inflated> gunzip_member(std::string_view in, std::size_t cap) {
    auto start = skip_gzip_header(in);
    if (!start) return Err{std::move(start.error())};

    const std::size_t limit = cap == std::numeric_limits<std::size_t>::max() ? cap : cap + 1;
    Inflated out;
    Inflater inflater;
    z_stream& zs = inflater.stream();
    std::size_t in_at = *start;
    bool ended = false;
    while (!ended) {
        if (out.text.size() == out.text.capacity()) {
            if (out.text.size() == limit) {
                out.over_cap = true;
                break;
            }
            out.text.make_room(next_room(out.text.size()), limit);
        }
        const std::size_t in_chunk = std::min(in.size() - in_at, kZlibChunk);
        const std::size_t out_chunk = std::min(out.text.capacity() - out.text.size(), kZlibChunk);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + in_at));
        zs.avail_in = static_cast<uInt>(in_chunk);
        zs.next_out = reinterpret_cast<Bytef*>(out.text.end());
        zs.avail_out = static_cast<uInt>(out_chunk);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        in_at += in_chunk - zs.avail_in;
        out.text.grew_by(out_chunk - zs.avail_out);
        switch (rc) {
            case Z_STREAM_END:
                ended = true;
                break;
            case Z_OK:
                break;
            case Z_BUF_ERROR:
                // No progress: either the output is full (grown above) or the input ran out.
                if (zs.avail_out != 0 && in_at == in.size()) return Err{std::string(kCutShort)};
                break;
            case Z_DATA_ERROR:
                return Err{std::string(kBadDeflate)};
            case Z_MEM_ERROR:
                throw std::bad_alloc();
            default:
                return Err{std::string(zs.msg != nullptr ? zs.msg : zError(rc))};
        }
        if (!ended && rc == Z_OK && in_at == in.size() && zs.avail_out != 0) {
            return Err{std::string(kCutShort)};
        }
    }
    const std::size_t produced = out.text.size();
    if (produced > cap) out.over_cap = true;
    if (out.over_cap) return out;

    // Anything after the trailer is not part of the member and is left unread.
    if (in.size() - in_at < 8) return Err{std::string(kCutShort)};
    const auto* trailer = reinterpret_cast<const unsigned char*>(in.data()) + in_at;
    if (get_le32(trailer) != crc_of(out.text.view()) ||
        get_le32(trailer + 4) != static_cast<std::uint32_t>(produced)) {
        return Err{std::string(kBadTrailer)};
    }
    return out;
}

// The text of a project file: the inflated bytes of a gzip content, or the plain content itself.
class FileText {
  public:
    explicit FileText(std::string_view plain) : plain_(plain) {}
    explicit FileText(GrownBytes inflated) : inflated_(std::move(inflated)) {}
    std::string_view view() const { return inflated_ ? inflated_->view() : plain_; }

  private:
    std::string_view plain_;
    std::optional<GrownBytes> inflated_;
};

Result<FileText> file_text(std::string_view content, std::size_t cap) {
    if (content.size() >= 2 && static_cast<unsigned char>(content[0]) == 0x1f &&
        static_cast<unsigned char>(content[1]) == 0x8b) {
        Result<Inflated> inflated = [&]() -> Result<Inflated> {
            try {
                return gunzip_member(content, cap);
            } catch (const std::bad_alloc&) {
                return Err{std::string("out of memory")};
            }
        }();
        if (!inflated) return Err{"gzip: " + inflated.error()};
        // In this order: a cut in the middle of a character reads as "not UTF-8".
        if (validate_utf8(inflated->text.view())) {
            return Err{std::string("gzip: stream did not contain valid UTF-8")};
        }
        if (inflated->over_cap) return Err{std::string("gzip: inflates past 512 MB")};
        return FileText(std::move(inflated->text));
    }
    if (auto bad = validate_utf8(content)) return Err{bad->message()};
    return FileText(content);
}

}  // namespace

std::string gzip_project_bytes(std::string_view text) {
    z_stream zs{};
    if (deflateInit2(&zs, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::bad_alloc();
    }
    struct End {
        z_stream* zs;
        ~End() { deflateEnd(zs); }
    } end{&zs};

    std::string out(kGzipHeader.begin(), kGzipHeader.end());
    out.resize(kGzipHeader.size() + deflateBound(&zs, text.size()) + 8);
    std::size_t in_at = 0;
    std::size_t out_at = kGzipHeader.size();
    for (;;) {
        const std::size_t in_chunk = std::min(text.size() - in_at, kZlibChunk);
        const bool last = in_at + in_chunk == text.size();
        if (out_at == out.size()) out.resize(out.size() * 2);
        const std::size_t out_chunk = std::min(out.size() - out_at, kZlibChunk);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + in_at));
        zs.avail_in = static_cast<uInt>(in_chunk);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + out_at);
        zs.avail_out = static_cast<uInt>(out_chunk);
        const int rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
        in_at += in_chunk - zs.avail_in;
        out_at += out_chunk - zs.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("deflate failed");
    }
    out.resize(out_at);
    put_le32(out, crc_of(text));
    put_le32(out, static_cast<std::uint32_t>(text.size()));
    return out;
}

Result<std::string> project_file_text(std::string_view content, std::size_t cap) {
    auto text = file_text(content, cap);
    if (!text) return Err{std::move(text.error())};
    return std::string(text->view());
}

namespace {

spdlog::logger& project_log() {
    return log::log_target("Karvelt::engine::project");
}

// An old-form trace holds its response in n/2 linear FFT bins; it is rebuilt on the grid from a
// single layer made of those bins.
void convert_old_form(Trace& t) {
    std::vector<tf::GridValue> bins(t.h.size());
    for (std::size_t i = 0; i < bins.size(); ++i) {
        bins[i] = {t.h[i].first, t.h[i].second, t.confidence[i]};
    }
    const LayerResponse layer{static_cast<std::size_t>(t.n), bins};
    Trace made = Trace::from_layers(t.name, t.fs, t.delay_samples, t.gate,
                                    std::span<const LayerResponse>(&layer, 1), {});
    t.h = std::move(made.h);
    t.confidence = std::move(made.confidence);
    t.ir = std::move(made.ir);
    t.ir_ms = made.ir_ms;
    t.arrivals = std::move(made.arrivals);
    t.layers = std::move(made.layers);
    t.n = 0;
}

// Rebuilding costs transforms of the layers' lengths, which a small file can name freely, so the
// work a load does is held to fixed amounts, counted in samples of a transform of small factors.
// Views are rebuilt in list order up to eight views of the longest layer (under a second of one
// core); a view past that keeps what the file stored. The amount depends on the traces alone, never
// on the file's size, so a project read back rebuilds the views it rebuilt before and keeps the
// others as written: what is read back is what was saved.
constexpr std::uint64_t kViewBudget = std::uint64_t{24} << 20;
// An old-form trace cannot be taken without its conversion, and a saved project never holds one:
// conversions are paid from the file's size, the floor and past it 40 per byte, which every
// capture's own samples bring (even a silent one, stored as text and compressed).
constexpr std::uint64_t kConversionFloor = std::uint64_t{24} << 20;
constexpr std::uint64_t kConversionPerByte = 40;
// A length with a large prime factor transforms this many times slower: a view at 1.4 million
// points costs up to ten times that of a length of small factors among the lengths measured
// (planning included), and an adversary may find worse.
constexpr std::uint64_t kSlowLengthFactor = 16;

std::uint64_t transform_cost(std::uint64_t len) {
    return len * (tf::fft::slow_length(static_cast<std::size_t>(len)) ? kSlowLengthFactor : 1);
}

bool is_old_form(const Trace& t) {
    return t.n != 0 && t.h.size() == t.n / 2 && t.confidence.size() == t.h.size();
}

// The view takes two transforms of the first layer's length (an old form's one layer is of its
// FFT size).
std::uint64_t view_cost(const Trace& t) {
    if (is_old_form(t)) return 2 * transform_cost(t.n);
    if (t.layers.empty()) return 0;
    return 2 * transform_cost(t.layers.front().n);
}

// The conversion of an old form takes three transforms and its view two, with several
// whole-length buffers besides (measured at 2^23: as slow as a length of large factors), so it
// is counted as slow whatever its length.
std::uint64_t conversion_cost(const Trace& t) {
    return 5 * t.n * kSlowLengthFactor;
}

enum class Rebuild : std::uint8_t { Points, View, Conversion };

void rebuild_trace(Trace& t, Rebuild what) {
    // The conversion makes the view as well.
    if (what == Rebuild::Conversion) convert_old_form(t);
    if (what == Rebuild::View) t.refresh_ir();
    t.refresh_points();
}

// Each trace's rebuild depends on that trace alone, so a large project spreads them over a few
// threads; the result is the same as one after the other. The helpers are joined before this
// returns, whatever happens.
// A rebuild holds its frame, transform buffers and plans, about this many bytes per sample of
// its length; helpers are added only while all of them together stay within the budget, so
// that long layers are rebuilt one at a time.
constexpr std::uint64_t kRebuildBytesPerSample = 64;
constexpr std::uint64_t kRebuildMemoryBudget = std::uint64_t{96} << 20;

std::uint64_t rebuild_length(const Trace& t, Rebuild what) {
    if (what == Rebuild::Conversion) return t.n;
    return what == Rebuild::View ? t.layers.front().n : 0;
}

void rebuild_traces(std::vector<Trace>& traces, const std::vector<Rebuild>& what) {
    constexpr std::size_t kMaxWorkers = 4;
    constexpr std::size_t kTracesPerWorker = 8;
    const std::size_t n = traces.size();
    std::uint64_t longest = 1;
    for (std::size_t i = 0; i < n; ++i)
        longest = std::max(longest, rebuild_length(traces[i], what[i]));
    const std::size_t affordable =
        std::max<std::uint64_t>(1, kRebuildMemoryBudget / (kRebuildBytesPerSample * longest));
    const std::size_t workers =
        std::min({kMaxWorkers, std::size_t{std::max(1u, std::thread::hardware_concurrency())},
                  n / kTracesPerWorker + 1, affordable});
    std::atomic<std::size_t> next{0};
    std::mutex failure_mu;
    std::exception_ptr failure;
    auto work = [&]() noexcept {
        try {
            for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
                rebuild_trace(traces[i], what[i]);
            }
        } catch (...) {
            next = n;  // the others stop at their next trace
            std::lock_guard lock(failure_mu);
            if (!failure) failure = std::current_exception();
        }
    };
    // The traces are shared out as the workers ask: one that got no thread finds none left.
    run_workers(workers, [&](std::size_t) { work(); });
    if (failure) std::rethrow_exception(failure);
}

// The fewest bytes a trace takes in the state clients receive: every trace a load keeps reaches
// them with a response and confidences of one value per grid point, and none is written shorter
// than those of an empty trace (a float takes at least three characters, "0.0" as "NaN").
std::size_t least_client_trace_bytes() {
    static const std::size_t bytes = [] {
        Trace t;
        t.position.clear();
        t.h.assign(tf::kGridLen, {0.0f, 0.0f});
        t.confidence.assign(tf::kGridLen, 0.0f);
        return ron::to_string(owner::client_trace(t)).value().size();
    }();
    return bytes;
}

// A trace that fails the check is left out with a warning: one bad capture must not cost the
// user the whole project. Past the file's conversion allowance an old-form trace, which cannot be
// taken without its conversion, is dropped too; past the view budget a trace with layers keeps the
// view the file stored. Fails, before any view is rebuilt, when the traces kept could never be
// sent to a client.
Status<> repair_traces(Session& session, std::size_t file_bytes) {
    std::uint64_t conversions = kConversionFloor + kConversionPerByte * file_bytes;
    std::uint64_t views = kViewBudget;
    std::vector<Trace> kept;
    std::vector<Rebuild> what;
    kept.reserve(session.traces.size());
    what.reserve(session.traces.size());
    for (Trace& t : session.traces) {
        if (auto why = t.check()) {
            project_log().warn("trace dropped: {}", log::escape_control(*why));
            session.dropped.push_back(std::move(*why));
            continue;
        }
        const bool old = is_old_form(t);
        if (old) {
            if (conversion_cost(t) > conversions) {
                std::string why =
                    fmt::format("trace {}: FFT size {} costs more than the file's size allows",
                                quoted_name(t.name), t.n);
                project_log().warn("trace dropped: {}", log::escape_control(why));
                session.dropped.push_back(std::move(why));
                continue;
            }
            conversions -= conversion_cost(t);
        }
        // Charged as the same trace will be when the project is read back, converted or not.
        const std::uint64_t cost = view_cost(t);
        const bool view = (old || !t.layers.empty()) && cost <= views;
        if (view) views -= cost;
        if (!view && !old && !t.layers.empty()) {
            project_log().warn(
                "trace view kept as stored: trace {}: layer of {} is past the views a load "
                "rebuilds",
                log::escape_control(quoted_name(t.name)), t.layers.front().n);
        }
        kept.push_back(std::move(t));
        what.push_back(old ? Rebuild::Conversion : view ? Rebuild::View : Rebuild::Points);
    }
    const std::uint64_t least = std::uint64_t{kept.size()} * least_client_trace_bytes();
    if (least > kClientLineLimit) return Err{traces_past_the_line(kept.size(), least)};
    rebuild_traces(kept, what);
    std::unordered_set<std::string> listed(session.sources.begin(), session.sources.end());
    for (Trace& t : kept) {
        if (t.source.empty()) t.source = t.name;
        if (listed.insert(t.source).second) session.sources.push_back(t.source);
    }
    session.traces = std::move(kept);
    return ok();
}

// Cuts every text of a session to kNameChars characters; returns how many were cut.
std::size_t bound_texts(Session& session) {
    std::size_t cut = 0;
    auto bound = [&](std::string& text) {
        const std::string_view kept = utf8::truncate(text, kNameChars);
        if (kept.size() == text.size()) return;
        text.resize(kept.size());
        text.shrink_to_fit();
        ++cut;
    };
    for (std::string& name : session.sources)
        bound(name);
    bound(session.position);
    bound(session.name);
    for (Trace& t : session.traces) {
        bound(t.name);
        bound(t.source);
        bound(t.position);
    }
    for (Source& s : session.design.sources) {
        bound(s.name);
        for (Zone& z : s.zones)
            bound(z.position);
        for (Route& r : s.routes) {
            bound(r.zone);
            std::visit([&](WingDest& d) { bound(d.target); }, r.dest);
        }
    }
    return cut;
}

}  // namespace

std::string traces_past_the_line(std::size_t traces, std::uint64_t bytes) {
    return fmt::format(
        "{} traces take at least {} bytes in the state sent to clients, more than the {} a line "
        "may hold",
        traces, bytes, kClientLineLimit);
}

std::string state_past_the_line(std::uint64_t bytes) {
    return fmt::format(
        "the state sent to clients would take {} bytes, more than the {} a line may hold", bytes,
        kClientLineLimit);
}

Result<std::string> encode_session(const Session& session) {
    auto text = ron::to_string(session);
    if (!text) return Err{std::move(text.error())};
    return gzip_project_bytes(*text);
}

namespace {

// What the values of a project text may take in memory beyond the text's own size: every value
// the program writes takes no more bytes in memory than in the text, but names and small records
// take more, so a little is allowed besides. A text of empty names or bare records inflated from
// a few kilobytes is refused before it takes gigabytes.
constexpr std::size_t kParseMemoryFloor = std::size_t{16} << 20;

}  // namespace

Result<Session> read_session(std::string_view content, std::size_t cap) {
    Result<Session> read = [&]() -> Result<Session> {
        auto text = file_text(content, cap);
        if (!text) return Err{std::move(text.error())};
        ron::Options options;
        options.memory_limit = kParseMemoryFloor + text->view().size();
        return ron::from_str<Session>(text->view(), options);
    }();
    if (!read) return read;
    // A project that needs more memory than there is fails to load; the program goes on.
    try {
        if (const std::size_t cut = bound_texts(*read); cut != 0) {
            project_log().warn("project repaired: {} {} cut to {} characters", cut,
                               cut == 1 ? "text" : "texts", kNameChars);
        }
        if (auto repaired = repair_traces(*read, content.size()); !repaired) {
            return Err{std::move(repaired.error())};
        }
    } catch (const std::bad_alloc&) {
        return Err{std::string("out of memory")};
    }
    return read;
}

Result<std::string> read_project_file(const fs::path& path) {
    auto bytes = read_regular_file(path, kProjectFileCap);
    if (!bytes) return Err{std::move(bytes.error().message)};
    return std::move(*bytes);
}

Result<Session> load_session_file(const fs::path& path, std::size_t cap) {
    auto bytes = read_project_file(path);
    if (!bytes) return Err{std::move(bytes.error())};
    return read_session(*bytes, cap);
}

}  // namespace kv::project
