#include "strip/miccal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "log/log.hpp"
#include "project/names.hpp"
#include "project/store.hpp"
#include "tf/grid.hpp"
#include "util/files.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace kv::strip::miccal {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotSized = "not a calibration-sized file";
constexpr std::string_view kNoPairs = "no frequency / dB pairs found";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

std::string system_text(int err) {
    return std::system_category().message(err);
}

// Decimal numbers as written by hand or by measurement software: sign, digits with an optional
// point, optional exponent; inf, infinity and nan in any case (refused later as not finite).
std::optional<float> read_number(std::string_view s) {
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    auto lower = [](std::string_view v) {
        std::string out(v);
        for (char& c : out)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return out;
    };
    const std::string word = lower(body);
    if (word == "inf" || word == "infinity") {
        return negative ? -std::numeric_limits<float>::infinity()
                        : std::numeric_limits<float>::infinity();
    }
    if (word == "nan") return std::numeric_limits<float>::quiet_NaN();

    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9')
        ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9')
            ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    bool exponent_negative = false;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-'))
            exponent_negative = body[i++] == '-';
        const std::size_t start = i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9')
            ++i;
        if (i == start) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;

    // from_chars takes no '+', and a leading '.' reads as a fraction.
    std::string text = negative ? "-" : "";
    text.append(body);
    float v = 0.0f;
    const auto r =
        std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return v;
    if (r.ec == std::errc::result_out_of_range) {
        // Beyond f32 the nearest value is an infinity or zero.
        double d = 0.0;
        const auto rd =
            std::from_chars(text.data(), text.data() + text.size(), d, std::chars_format::general);
        if (rd.ec == std::errc()) {
            if (std::fabs(d) > std::numeric_limits<float>::max()) {
                return d < 0 ? -std::numeric_limits<float>::infinity()
                             : std::numeric_limits<float>::infinity();
            }
            return static_cast<float>(d);
        }
        const float mag = exponent_negative ? 0.0f : std::numeric_limits<float>::infinity();
        return negative ? -mag : mag;
    }
    return std::nullopt;
}

bool is_space_at(std::string_view s, std::size_t i, std::size_t& next) {
    next = i;
    const char32_t c = utf8::next(s, next);
    return unicode::is_white_space(c);
}

// Splits at whitespace and the given ASCII separators; empty fields are dropped.
std::vector<std::string> split_fields(std::string_view line, std::string_view separators) {
    std::vector<std::string> out;
    std::string cur;
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t next;
        const bool sep = is_space_at(line, i, next) ||
                         (next == i + 1 && separators.find(line[i]) != std::string_view::npos);
        if (sep) {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.append(line.substr(i, next - i));
        }
        i = next;
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// The decimal-comma form: split at whitespace and semicolons, commas trimmed from both ends.
std::vector<std::string> comma_fields(std::string_view line) {
    std::vector<std::string> out;
    for (std::string& f : split_fields(line, ";")) {
        const auto first = f.find_first_not_of(',');
        if (first == std::string::npos) continue;
        const auto last = f.find_last_not_of(',');
        out.push_back(f.substr(first, last - first + 1));
    }
    return out;
}

// A field quoted in a message, cut short: a line may be a megabyte long.
std::string shown_field(std::string_view field) {
    constexpr std::size_t kShownChars = 32;
    const std::string_view kept = utf8::truncate(field, kShownChars);
    return log::escape_control(kept) + (kept.size() < field.size() ? "…" : "");
}

void log_not_loaded(std::string_view pick, std::string_view error) {
    log::log_target("Karvelt::engine::miccal")
        .warn(log::with_fields("mic calibration not loaded: " + log::escape_control(error),
                               {{"pick", log::escape_control(pick)}}));
}

std::vector<float> load_file(const fs::path& file, std::string_view pick) {
    auto text = check_file(file);
    if (!text) {
        log_not_loaded(pick, text.error());
        return {};
    }
    auto pairs = parse(*text);
    if (!pairs) {
        log_not_loaded(pick, pairs.error());
        return {};
    }
    return curve_from_pairs(*pairs);
}

}  // namespace

Result<std::string> check_file(const fs::path& path) {
    auto bytes = read_regular_file(path, kMaxFileBytes);
    if (!bytes) {
        const ReadFailure& failure = bytes.error();
        if (failure.kind != ReadFailure::Kind::System || failure.error == EISDIR) {
            return Err{std::string(kNotSized)};
        }
        return Err{failure.message};
    }
    if (!utf8::valid(*bytes)) return Err{std::string(kNotUtf8)};
    return std::move(*bytes);
}

Result<std::vector<CalPair>> check_text(std::string_view text) {
    if (text.size() > kMaxFileBytes) return Err{std::string(kNotSized)};
    if (!utf8::valid(text)) return Err{std::string(kNotUtf8)};
    return parse(text);
}

Result<std::vector<CalPair>> parse(std::string_view raw) {
    const std::string owned = utf8::valid(raw) ? std::string(raw) : utf8::lossy(raw);
    const std::string_view text = owned;

    struct DataLine {
        std::size_t number;  // from 1, counting every line
        std::string_view text;
    };
    std::vector<DataLine> data;
    std::size_t start = 0;
    for (std::size_t number = 1; start <= text.size(); ++number) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = unicode::trim(line);
        if (!line.empty() && line[0] != '#' && line[0] != '*' && line[0] != ';')
            data.push_back({number, line});
        if (last) break;
        start = end + 1;
    }

    const bool any_dot = std::any_of(data.begin(), data.end(), [](const DataLine& l) {
        return l.text.find('.') != std::string_view::npos;
    });
    bool decimal_comma = false;
    if (!any_dot) {
        decimal_comma = std::any_of(data.begin(), data.end(), [](const DataLine& l) {
            const auto f = comma_fields(l.text);
            return f.size() >= 2 && f[0].find(',') != std::string::npos &&
                   f[1].find(',') != std::string::npos;
        });
    }

    std::vector<CalPair> pairs;
    for (const auto& [number, line] : data) {
        std::vector<std::string> fields;
        if (decimal_comma) {
            fields = comma_fields(line);
            for (std::string& f : fields)
                std::replace(f.begin(), f.end(), ',', '.');
        } else {
            fields = split_fields(line, ",;");
        }
        if (fields.size() < 2) continue;
        const auto hz = read_number(fields[0]);
        const auto level = read_number(fields[1]);
        if (!hz || !level || !std::isfinite(*hz) || !(*hz > 0.0f) || !std::isfinite(*level))
            continue;
        // A pair that is valid but not physical would make the curve infinite or NaN: the file
        // is refused rather than any of its lines quietly used.
        if (std::fabs(*level) > kMaxLevelDb) {
            return Err{fmt::format("line {}: level {} dB is outside ±{} dB", number,
                                   shown_field(fields[1]), kMaxLevelDb)};
        }
        if (*hz < kMinFrequencyHz) {
            return Err{fmt::format("line {}: frequency {} Hz is below {} Hz", number,
                                   shown_field(fields[0]), kMinFrequencyHz)};
        }
        pairs.emplace_back(*hz, *level);
    }
    if (pairs.empty()) return Err{std::string(kNoPairs)};
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const CalPair& a, const CalPair& b) { return a.first < b.first; });
    return pairs;
}

std::optional<fs::path> library_dir() {
    auto config = config_dir("karvelt");
    if (!config) return std::nullopt;
    return *config / project::kCalibrationFolder;
}

namespace {

struct Slot {
    std::string name;
    bool holds_text = false;  // a file of that name holds the text already
};

// The name a text is stored under in `library`: the first of the hint's name and its numbered
// variants that is free or holds the same text.
Slot slot_for(const fs::path& library, std::string_view hint, std::string_view text) {
    const std::string name = project::sanitize_project_name(hint);
    const std::size_t dot = name.rfind('.');
    const bool split = dot != std::string::npos && dot != 0;
    const std::string stem = split ? name.substr(0, dot) : name;
    const std::string ext = split ? name.substr(dot) : std::string();

    for (std::uint64_t i = 1;; ++i) {
        std::string candidate = i == 1 ? name : stem + " " + std::to_string(i) + ext;
        const fs::path path = library / candidate;
        auto existing = read_regular_file(path, text.size());
        if (existing) {
            if (utf8::valid(*existing) && *existing == text) return {std::move(candidate), true};
            continue;
        }
        // Written where nothing can be seen, not even a dangling link. A path that cannot be
        // looked at (a name too long, a folder we may not search) is taken too: its write fails
        // and says why, where passing it by would try the next number for ever.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return {std::move(candidate), false};
    }
}

}  // namespace

Result<std::string> add(std::string_view hint, std::string_view text) {
    const auto lib = library_dir();
    if (!lib) return Err{std::string("no config folder")};
    return add_in(*lib, hint, text);
}

Result<std::string> add_in(const fs::path& library, std::string_view hint, std::string_view text) {
    if (auto read = check_text(text); !read) return Err{"Not a calibration file: " + read.error()};
    std::error_code ec;
    fs::create_directories(library, ec);
    if (ec) return Err{ec.message()};
    Slot slot = slot_for(library, hint, text);
    if (!slot.holds_text) {
        if (auto written = write_atomic(library / slot.name, text); !written)
            return Err{written.error()};
    }
    return std::move(slot.name);
}

Result<std::string> library_name(std::string_view hint, std::string_view text) {
    const auto lib = library_dir();
    if (!lib) return Err{std::string("no config folder")};
    if (auto read = check_text(text); !read) return Err{"Not a calibration file: " + read.error()};
    return slot_for(*lib, hint, text).name;
}

std::vector<std::string> list() {
    const auto lib = library_dir();
    if (!lib) return {};
    return list_in(*lib);
}

std::vector<std::string> list_in(const fs::path& library) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(library, ec);
    if (ec) return names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string file = it->path().filename().string();
        if (file.empty() || file[0] == '.') continue;
        // An interrupted add's temporary is not a calibration.
        if (temporary_writer(file)) continue;
        std::error_code sec;
        if (!fs::is_regular_file(fs::status(it->path(), sec))) continue;
        names.push_back(utf8::lossy(file));
    }
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(names.size());
    for (std::string& n : names)
        keyed.emplace_back(unicode::to_lower(n), std::move(n));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    names.clear();
    for (auto& k : keyed)
        names.push_back(std::move(k.second));
    return names;
}

bool is_library_name(std::string_view name) {
    if (name.empty() || name[0] == '.') return false;
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
    // A drive prefix ("C:x.txt") names another folder on the systems whose files we accept.
    const char c = name[0];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (name.size() >= 2 && letter && name[1] == ':') return false;
    return true;
}

std::vector<float> load_library_name(std::string_view name) {
    if (!is_library_name(name)) return {};
    const auto lib = library_dir();
    if (!lib) return {};
    return load_library_name_in(*lib, name);
}

std::vector<float> load_library_name_in(const fs::path& library, std::string_view name) {
    if (!is_library_name(name)) return {};
    return load_file(library / std::string(name), name);
}

std::vector<float> load_adopted_path(const fs::path& path) {
    if (!path.is_absolute()) return {};
    return load_file(path, path.string());
}

std::vector<float> curve_from_pairs(std::span<const CalPair> pairs) {
    if (pairs.empty()) return {};
    std::vector<float> curve;
    curve.reserve(tf::kGridLen);
    const std::size_t last = pairs.size() - 1;
    for (const float f : tf::log_grid()) {
        if (f <= pairs[0].first) {
            curve.push_back(pairs[0].second);
        } else if (f >= pairs[last].first) {
            curve.push_back(pairs[last].second);
        } else {
            std::size_t i = 1;
            while (!(pairs[i].first > f))
                ++i;
            const auto& [f0, d0] = pairs[i - 1];
            const auto& [f1, d1] = pairs[i];
            curve.push_back(std::log(f / f0) * (d1 - d0) / std::log(f1 / f0) + d0);
        }
    }
    return curve;
}

Status<> remove(std::string_view name) {
    const auto lib = library_dir();
    if (!lib) return Err{std::string("no config folder")};
    return remove_in(*lib, name);
}

// GCC 12 at -O3 warns of an overlapping copy inside the standard library where a literal is
// put before a new short string: a false -Wrestrict, silenced here alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
Status<> remove_in(const fs::path& library, std::string_view name) {
    if (!is_library_name(name)) {
        return Err{project::quoted_name(name) + " is not in the calibration library"};
    }
    const fs::path path = library / std::string(name);
    if (::unlink(path.c_str()) != 0) {
        const int error = errno;
        return Err{project::quoted_name(name) + " not removed: " + system_text(error)};
    }
    return ok();
}
#pragma GCC diagnostic pop

}  // namespace kv::strip::miccal
