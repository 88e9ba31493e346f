// The RON reader on arbitrary text, read as several record and enum types. Whatever reads must
// write, and its compact and pretty texts must read back to the same compact text; whatever
// fails must fail with a "line:column: message" text inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ron/ron.hpp"
#include "ron/testing/records.hpp"
#include "tools/fuzz/fuzz_checks.hpp"

namespace {

using namespace kv::ron;

using fuzz::check_error;
using fuzz::require;

template <class T>
void check(std::string_view text) {
    auto read = from_str<T>(text);
    if (!read.ok()) {
        check_error(text, read.error());
        return;
    }
    auto once = to_string(*read);
    require(once.ok());
    auto again = from_str<T>(*once);
    require(again.ok());
    auto twice = to_string(*again);
    require(twice.ok() && *twice == *once);
    auto pretty = to_pretty(*read);
    require(pretty.ok());
    auto from_pretty = from_str<T>(*pretty);
    require(from_pretty.ok());
    require(*to_string(*from_pretty) == *once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check<fixtures::Everything>(text);
    check<fixtures::Folder>(text);
    check<fixtures::Action>(text);
    check<fixtures::Card>(text);
    check<fixtures::Table>(text);
    check<fixtures::Tree>(text);
    check<fixtures::Length>(text);
    check<std::string>(text);
    check<float>(text);
    check<std::int16_t>(text);
    return 0;
}
