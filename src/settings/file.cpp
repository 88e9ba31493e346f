#include "settings/file.hpp"

#include <cerrno>
#include <optional>
#include <set>
#include <system_error>

#include "log/log.hpp"
#include "settings/text_form.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace kv::settings {

namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
    return log::log_target(kSettingsLogTarget);
}

std::string shown(const fs::path& p) {
    return log::escape_control(p.string());
}

// The most a settings file may hold: far beyond any real one, and small enough that a stray
// huge file or a link to a device costs nothing at start-up.
constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;

Result<std::string, ReadFailure> read_settings_file(const fs::path& path) {
    return read_regular_file(path, kMaxSettingsBytes);
}

// Whether the file's attributes can be read: a file that exists as far as the start-up goes.
bool attributes_readable(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

// Only the top-level field names of a record, to tell whether it holds any engine field.
struct EngineFieldsSeen {
    bool any = false;
};

}  // namespace
}  // namespace kv::settings

template <>
struct kv::ron::Codec<kv::settings::EngineFieldsSeen> {
    static void write(Writer& w, const kv::settings::EngineFieldsSeen&) { w.fail("never written"); }
    static void read(Reader& r, kv::settings::EngineFieldsSeen& v) {
        static const std::set<std::string_view, std::less<>> names = std::apply(
            [](const auto&... f) { return std::set<std::string_view, std::less<>>{f.name...}; },
            Codec<kv::settings::EngineSettings>::fields);
        r.open_struct(Codec<kv::settings::EngineSettings>::name);
        bool first = true;
        std::string_view key;
        std::size_t at = 0;
        while (r.next_field(first, key, at)) {
            if (names.contains(key)) v.any = true;
            r.skip_value();
        }
    }
};

namespace kv::settings {

namespace file {

fs::path bad_copy_path(const fs::path& path) {
    fs::path copy = path;
    copy.replace_extension("ron.bad");
    return copy;
}

namespace {

// A file that was read but cannot be used is kept before anything can overwrite it.
void keep_bad_copy(const fs::path& path, std::string_view label, std::string_view bytes,
                   const std::string& error) {
    const fs::path copy = bad_copy_path(path);
    auto written = write_atomic(copy, bytes);
    if (written) {
        logger().warn("{}: {}; kept as {}, using defaults", label, log::escape_control(error),
                      shown(copy));
    } else {
        logger().warn("{}: {}; using defaults (copy failed: {})", label, log::escape_control(error),
                      written.error());
    }
}

}  // namespace

bool load_text(const fs::path& path, std::string_view label,
               const std::function<Status<>(std::string_view)>& parse) {
    auto file = read_settings_file(path);
    if (!file && file.error().error == ENOENT) {
        logger().info("no {} found, using defaults", label);
        return false;
    }
    // A FIFO, a device or a file past the cap is as unreadable as one we may not open.
    if (!file) {
        logger().warn("{} unreadable, using defaults: {}", label, file.error().message);
        return false;
    }
    // Text that is not UTF-8 is as unusable as text that does not parse: the next save would
    // replace it, so it is kept the same way.
    if (auto bad = utf8::validate(*file)) {
        keep_bad_copy(path, label, *file, bad->message());
        return false;
    }
    auto parsed = parse(*file);
    if (!parsed) {
        keep_bad_copy(path, label, *file, parsed.error());
        return false;
    }
    logger().info("{} loaded", label);
    return true;
}

void save_text(const fs::path& path, const Result<std::string>& text) {
    if (!text) {
        logger().error("{} not saved: {}", shown(path), text.error());
        return;
    }
    // A file the next start would refuse unread costs every setting in it: the one there stays.
    if (text->size() > kMaxSettingsBytes) {
        logger().error(
            "{} not saved: its text would take {} bytes, more than the {} a settings "
            "file may hold",
            shown(path), text->size(), kMaxSettingsBytes);
        return;
    }
    auto written = write_atomic(path, *text);
    if (!written) logger().error("{} not saved: {}", shown(path), written.error());
}

}  // namespace file

EngineSettings EngineSettings::load(const fs::path& path, std::string_view label) {
    return file::load(path, label, EngineSettings::defaults());
}

void EngineSettings::save(const fs::path& path, const EngineSettings& settings) {
    file::save(path, settings);
}

namespace {

constexpr std::string_view kSplitLabel = "engine settings (from settings.ron)";

// The one-time split of a settings.ron that still holds the engine's fields. Nothing when it
// holds none (a window-only file) or cannot be read as an engine record: then nothing is
// written and the engine starts as without any file.
std::optional<EngineSettings> split_combined(const fs::path& dir, const fs::path& combined,
                                             const fs::path& engine_file) {
    const auto file = read_settings_file(combined);
    auto not_split = [](const std::string& why) {
        logger().info("settings.ron not split: {}", log::escape_control(why));
        return std::nullopt;
    };
    if (!file) return not_split(file.error().message);
    if (auto bad = utf8::validate(*file)) return not_split(bad->message());
    auto record = ron::from_str<EngineSettings>(*file);
    if (!record) return not_split(record.error());
    auto seen = ron::from_str<EngineFieldsSeen>(*file);
    if (!seen || !seen->any) return not_split("it holds no engine settings");

    logger().info("{} loaded", kSplitLabel);
    auto copied = write_atomic(dir / "settings.pre-engine.ron", *file);
    if (!copied) logger().warn("settings.ron not copied before the split: {}", copied.error());
    // The legacy channel is never written: moved now, or the save would drop it.
    record->adopt_legacy_out_channel();
    EngineSettings::save(engine_file, *record);
    return std::move(*record);
}

}  // namespace

EngineSettings load_engine_settings_in(const fs::path& dir) {
    const fs::path engine_file = dir / "engine.ron";
    const fs::path combined = dir / "settings.ron";
    std::optional<EngineSettings> settings;
    if (!attributes_readable(engine_file) && attributes_readable(combined)) {
        settings = split_combined(dir, combined, engine_file);
    }
    if (!settings) settings = EngineSettings::load(engine_file, "engine settings");
    settings->sanitize();
    return std::move(*settings);
}

EngineSettings load_engine_settings() {
    auto dir = config_dir("karvelt");
    if (!dir) {
        logger().warn("no config dir, using default engine settings");
        EngineSettings settings = EngineSettings::defaults();
        settings.sanitize();
        return settings;
    }
    return load_engine_settings_in(*dir);
}

}  // namespace kv::settings
