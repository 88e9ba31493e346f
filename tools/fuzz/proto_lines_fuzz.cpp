// Protocol lines from anywhere (a browser through the web remote, a stray client, a damaged
// engine): each input is read as a command and as an engine message. Whatever reads must write
// one line that reads back and writes the same line again; whatever fails must fail with a
// "line:column: message" text inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/command.hpp"
#include "proto/to_ui.hpp"
#include "tools/fuzz/fuzz_checks.hpp"

namespace {

using fuzz::check_error;
using fuzz::require;

// One line, ending in its only line feed.
void check_line(const std::string& line) {
    require(!line.empty() && line.find('\n') == line.size() - 1);
}

template <class Message>
void check(std::string_view text) {
    auto read = Message::from_line(text);
    if (!read.ok()) {
        check_error(text, read.error());
        return;
    }
    auto once = read->to_line();
    require(once.ok());
    check_line(*once);
    auto again = Message::from_line(*once);
    require(again.ok());
    auto twice = again->to_line();
    require(twice.ok() && *twice == *once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check<kv::proto::Command>(text);
    check<kv::proto::ToUi>(text);
    return 0;
}
