#pragma once
// Attributes through which a page would run script that a render wrote, beside the handler
// attributes and script elements: the tree's builder refuses them and the test page does too.
// Pure functions; any thread.
#include <array>
#include <string_view>

namespace dravik::detail {

inline bool ascii_equal_nocase(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (c != lower[i]) return false;
    }
    return true;
}

// A frame runs the document that this attribute holds.
inline bool is_srcdoc(std::string_view name) {
    return ascii_equal_nocase(name, "srcdoc");
}

// The attributes whose URL a page loads or follows.
inline bool takes_url(std::string_view name) {
    static constexpr std::array<std::string_view, 5> kNames = {"src", "href", "action",
                                                               "formaction", "data"};
    for (auto n : kNames)
        if (ascii_equal_nocase(name, n)) return true;
    return false;
}

// A javascript: URL as the page's URL parser reads it: control characters and spaces before it
// dropped, tabs and line breaks anywhere dropped, the scheme in any case.
inline bool is_javascript_url(std::string_view value) {
    constexpr std::string_view kScheme = "javascript:";
    std::size_t at = 0;
    while (at < value.size() && static_cast<unsigned char>(value[at]) <= 0x20)
        ++at;
    std::size_t matched = 0;
    for (; at < value.size() && matched < kScheme.size(); ++at) {
        char c = value[at];
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kScheme[matched]) return false;
        ++matched;
    }
    return matched == kScheme.size();
}

}  // namespace dravik::detail
