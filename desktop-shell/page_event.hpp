#pragma once
// The page's events as C++ reads them: the JSON of one event ({"name", "element", "data",
// "bubbles"}, or the same four as an array) into the framework's typed event data. Reading is
// strict where the page's own scripts are: a member missing, doubled or of the wrong type fails
// with a text that says which. Pure functions.
#include <string>
#include <string_view>

#include "desktop-shell/events.hpp"
#include "dravik/base.hpp"
#include "dravik/events.hpp"
#include "util/result.hpp"

namespace kv::shell {

struct PageEvent {
    std::string name;
    dravik::ElementId element = 0;
    dravik::EventPayload data;
    bool bubbles = false;
};

// A file value of a form as the page names it: its path, not yet a file to open. The dispatch
// replaces it with a handle when the user granted the path, and with none otherwise.
class PageNamedFile final : public dravik::NativeFile {
  public:
    explicit PageNamedFile(std::string path) : path_(std::move(path)) {}
    const std::string& page_path() const { return path_; }
    std::string name() const override { return {}; }
    std::uint64_t size() const override { return 0; }
    std::uint64_t last_modified() const override { return 0; }
    std::filesystem::path path() const override { return {}; }
    std::string content_type() const override { return {}; }
    dravik::Task<kv::Result<std::vector<std::uint8_t>>> read_bytes() const override;
    std::unique_ptr<dravik::ByteStream> byte_stream() const override;
    dravik::Task<kv::Result<std::string>> read_string() const override;

  private:
    std::string path_;
};

// JSON text into a value; a key given twice in any object fails ("duplicate field `k`").
kv::Result<Json> parse_strict_json(std::string_view text);

// The data of the kind `name` selects. Fails with "Unknown event type: <name>" for a name that
// is no page event, or with the reader's complaint about the members.
kv::Result<dravik::EventPayload> read_event_data(std::string_view name, const Json& data);

// The whole event. When the data do not read, the text is "Failed to deserialize event data
// for event <name>:  <why>" and, on the next line, the data in their debug form in quotes.
kv::Result<PageEvent> read_page_event(const Json& value);

// A JSON value spread over lines as the failure texts show it: Null, Bool(true), Number(3),
// String("a"), Array [ … ], Object { "k": … }, four spaces a level, a comma after each entry.
std::string json_debug(const Json& value);

}  // namespace kv::shell
