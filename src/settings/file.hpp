#pragma once
// Settings files of the configuration folder: loading that always yields a usable record
// (keeping a copy of a file it cannot use), saving in the pretty text through the atomic writer,
// and the engine's start-up order with the one-time split of an older combined settings.ron.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "ron/ron.hpp"
#include "settings/engine.hpp"
#include "util/result.hpp"

namespace kv::settings {

inline constexpr std::string_view kSettingsLogTarget = "Karvelt::engine::settings";

namespace file {

// Reads the file at `path` and hands its text to `parse`. True when it parsed; otherwise the
// failure is logged under `label` and, for a file that was read but could not be used (not
// UTF-8, or refused by `parse`), a copy is kept beside it with "ron.bad" for "ron".
bool load_text(const std::filesystem::path& path, std::string_view label,
               const std::function<Status<>(std::string_view)>& parse);

// Writes an encoded record, or logs why it could not be encoded or written.
void save_text(const std::filesystem::path& path, const Result<std::string>& text);

// The name of the copy of an unusable file: "engine.ron" gives "engine.ron.bad".
std::filesystem::path bad_copy_path(const std::filesystem::path& path);

template <class T>
T load(const std::filesystem::path& path, std::string_view label, T defaults) {
    T record = std::move(defaults);
    load_text(path, label, [&](std::string_view text) -> Status<> {
        auto read = ron::from_str<T>(text);
        if (!read) return Err{std::move(read.error())};
        record = std::move(*read);
        return Unit{};
    });
    return record;
}

template <class T>
void save(const std::filesystem::path& path, const T& record) {
    save_text(path, ron::to_pretty(record));
}

}  // namespace file

// The engine start-up's settings, sanitised: engine.ron of the configuration folder, or, the
// first time, the engine fields of an older settings.ron.
EngineSettings load_engine_settings();
// The same in a given configuration folder.
EngineSettings load_engine_settings_in(const std::filesystem::path& dir);

}  // namespace kv::settings
