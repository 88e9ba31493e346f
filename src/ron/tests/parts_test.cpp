#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ron/ron.hpp"

namespace kv::ron::fixtures {
// The same record twice: one read in order, one opted in to be read in parts.
template <bool InParts>
struct Take {
    std::string name;
    std::vector<float> values;
    std::optional<std::string> note;
};
}  // namespace kv::ron::fixtures

template <bool InParts>
struct kv::ron::Codec<kv::ron::fixtures::Take<InParts>>
    : kv::ron::Record<kv::ron::fixtures::Take<InParts>> {
    using T = kv::ron::fixtures::Take<InParts>;
    static constexpr std::string_view name = "Take";
    static inline const auto fields = std::tuple{
        field("name", &T::name),
        field("values", &T::values),
        field("note", &T::note).optional(),
    };
};
template <>
inline constexpr bool kv::ron::read_in_parts<kv::ron::fixtures::Take<true>> = true;

namespace kv::ron::fixtures {
namespace {

// A list of takes of more than the text a list needs to be read in parts, each element's
// text made by `element` from its index.
template <class F>
std::string long_list(F element) {
    std::string text = "[";
    for (std::size_t i = 0; text.size() < 3 * detail::kPartsMinBytes; ++i) {
        if (i > 0) text += ", ";
        text += element(i);
    }
    return text + "]";
}

std::string take(std::size_t i) {
    std::string values;
    for (int k = 0; k < 100; ++k)
        values += std::to_string(static_cast<float>(i) + k * 0.25f) + ",";
    return "(name: \"take " + std::to_string(i) + "\", values: [" + values + "])";
}

// What reading the text gives, as compact text, or "error: " and the error.
template <bool InParts>
std::string read(const std::string& text, const Options& options = {}) {
    auto r = from_str<std::vector<Take<InParts>>>(text, options);
    if (!r) return "error: " + r.error();
    return *to_string(*r);
}

// Element texts as the quick look finds them, joined by '|'; "none" when it declines.
std::string spans(std::string_view text) {
    Reader r(text);
    r.open_list();
    const auto found = r.item_spans(0);
    if (!found) return "none";
    std::string out;
    for (const auto& [from, to] : found->items)
        out += std::string(text.substr(from, to - from)) + "|";
    return out + " end " + std::to_string(found->end);
}

TEST(RonParts, TheQuickLookFindsEachElementOrDeclines) {
    const std::pair<std::string, std::string> cases[] = {
        {"[(a: 1), (b: [2, 3]), {\"k\": 4}]", "(a: 1)|(b: [2, 3])|{\"k\": 4}| end 31"},
        // A string's brackets, commas and escaped quotes are its own.
        {"[\"a,]\", \"b\\\"),\\\\\", x]", "\"a,]\"|\"b\\\"),\\\\\"|x| end 21"},
        {"[1, 2,\n ]", "1|2| end 9"},
        {"[ 1 , 2 ] tail", "1 |2 | end 9"},
        // What it cannot follow, or a list not well formed, is left to the reader in order.
        {"[1, /* , */ 2]", "none"},
        {"[1, // note\n 2]", "none"},
        {"['a', 'b']", "none"},
        {"[r\"a]\", b\"c\"]", "none"},
        {"[r#\"x\"#, 1]", "none"},
        {"[1, , 2]", "none"},
        {"[, 1]", "none"},
        {"[1, (2]", "none"},
        {"[1, 2)", "none"},
        {"[1, \"open]", "none"},
        {"[1, 2", "none"},
        {"[]", "none"},
        {"[1]", "none"},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(spans(text), want) << text;
    // A list shorter than the least asked of it is not looked at.
    Reader r("[1, 2]");
    r.open_list();
    EXPECT_FALSE(r.item_spans(100).has_value());
}

TEST(RonParts, ALongListReadsAsInOrderAndFailsWithTheSameFirstError) {
    const std::string plain = long_list(take);
    ASSERT_EQ(read<true>(plain), read<false>(plain));
    ASSERT_EQ(read<true>(plain).rfind("[(name:\"take 0\"", 0), 0u);

    const std::pair<const char*, std::string> cases[] = {
        {"strings holding brackets, commas and quotes", long_list([](std::size_t i) {
             return "(name: \"a(b],c\\\"" + std::to_string(i) +
                    "\", values: [1, 2],"
                    " note: Some(\"{[\"))";
         })},
        {"a trailing comma and line breaks", long_list([](std::size_t i) {
                                                 return "\n  (name: \"x\", values: [" +
                                                        std::to_string(i) + ",],)";
                                             }) + ",\n]"},
        {"a comment: read in order", "// takes\n" + long_list(take)},
        {"a bad element late in the list", long_list([](std::size_t i) {
             return i == 2000 ? std::string("(name: \"bad\", values: [1, x])") : take(i);
         })},
        {"two bad elements: the first is named", long_list([](std::size_t i) {
             if (i == 1000) return std::string("(name: 3, values: [])");
             if (i == 2000) return std::string("(values: [])");
             return take(i);
         })},
        {"an element that is two values", long_list([](std::size_t i) {
             return i == 500 ? std::string("(name: \"a\", values: []) (name: \"b\", values: [])")
                             : take(i);
         })},
        {"a field twice", long_list([](std::size_t i) {
             return i == 700 ? std::string("(name: \"a\", name: \"b\", values: [])") : take(i);
         })},
        {"the list never closed", long_list(take).substr(0, 2 * detail::kPartsMinBytes)},
    };
    for (const auto& [what, text] : cases) {
        const std::string in_order = read<false>(text);
        EXPECT_EQ(read<true>(text), in_order) << what;
    }
    for (const int bad : {3, 4, 5, 6, 7})
        EXPECT_EQ(read<true>(cases[bad].second).rfind("error: ", 0), 0u) << cases[bad].first;
}

TEST(RonParts, TheMemoryLimitHoldsForAListReadInParts) {
    const std::string text = long_list(take);
    // The values take about as much memory as their text: a limit under it fails as in order.
    for (const std::size_t limit : {text.size() / 4, text.size() * 4}) {
        Options options;
        options.memory_limit = limit;
        EXPECT_EQ(read<true>(text, options), read<false>(text, options)) << limit;
    }
    Options tight;
    tight.memory_limit = text.size() / 4;
    EXPECT_NE(read<true>(text, tight).find("more memory"), std::string::npos);
}

}  // namespace
}  // namespace kv::ron::fixtures
