#pragma once
// Elements and attributes through which a page would run script that a render wrote, or be sent
// away, beside the handler attributes: the tree's builder refuses them and the test page does
// too. Tags are judged by their local name, as the page's DOM makes an element of a prefixed
// name ("x:script" in SVG is a script element).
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

// A tag or an attribute name without its prefix: "script" of "x:script", "href" of "xlink:href".
inline std::string_view local_name(std::string_view name) {
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

inline bool is_script_tag(std::string_view tag) {
    return ascii_equal_nocase(local_name(tag), "script");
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

// Whether a URL, as the page's URL parser reads it, has this scheme (lower case, with its colon):
// control characters and spaces before it dropped, tabs and line breaks anywhere dropped, the
// scheme in any case.
inline bool has_scheme(std::string_view value, std::string_view scheme) {
    std::size_t at = 0;
    while (at < value.size() && static_cast<unsigned char>(value[at]) <= 0x20)
        ++at;
    std::size_t matched = 0;
    for (; at < value.size() && matched < scheme.size(); ++at) {
        char c = value[at];
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[matched]) return false;
        ++matched;
    }
    return matched == scheme.size();
}

inline bool is_javascript_url(std::string_view value) {
    return has_scheme(value, "javascript:");
}

// SVG animations set another element's attribute to their values, as if a render had written it.
inline bool is_animation(std::string_view tag) {
    static constexpr std::array<std::string_view, 5> kTags = {"set", "animate", "animatemotion",
                                                              "animatetransform", "animatecolor"};
    for (auto t : kTags)
        if (ascii_equal_nocase(tag, t)) return true;
    return false;
}

// An animation's target attribute names an address or a document: "href", "xlink:href" and any
// other prefix, spaces around it, any case.
inline bool animates_url(std::string_view target) {
    while (!target.empty() && static_cast<unsigned char>(target.front()) <= 0x20)
        target.remove_prefix(1);
    while (!target.empty() && static_cast<unsigned char>(target.back()) <= 0x20)
        target.remove_suffix(1);
    target = local_name(target);
    return takes_url(target) || is_srcdoc(target);
}

// An animation value, or any item of a ';'-separated list of them, that is a javascript: URL.
inline bool holds_javascript_url(std::string_view values) {
    for (;;) {
        const auto semicolon = values.find(';');
        if (is_javascript_url(values.substr(0, semicolon))) return true;
        if (semicolon == std::string_view::npos) return false;
        values.remove_prefix(semicolon + 1);
    }
}

// Whether this attribute sends the page, or a frame that a target names, to its URL: a link's
// or a base's address, a form's action, a submit button's formaction.
inline bool navigates_to(std::string_view tag, std::string_view name) {
    if (ascii_equal_nocase(tag, "a") || ascii_equal_nocase(tag, "area") ||
        ascii_equal_nocase(tag, "base"))
        return ascii_equal_nocase(local_name(name), "href");
    if (ascii_equal_nocase(tag, "form")) return ascii_equal_nocase(name, "action");
    if (ascii_equal_nocase(tag, "button") || ascii_equal_nocase(tag, "input"))
        return ascii_equal_nocase(name, "formaction");
    return false;
}

// Why an element of `tag` may not carry this attribute, beside the handler, srcdoc and
// javascript: rules, in a few words; empty when it may. A frame's data: document runs its own
// scripts, and so does one that a link or a form sends to a frame it targets; an animation can
// turn a link into a javascript: URL, and a meta element's http-equiv can refresh the page away.
inline std::string_view element_attribute_refusal(std::string_view tag, std::string_view name,
                                                  std::string_view value) {
    tag = local_name(tag);
    if (is_animation(tag)) {
        if (ascii_equal_nocase(name, "attributename") && animates_url(value))
            return "an animation of a URL";
        if ((ascii_equal_nocase(name, "to") || ascii_equal_nocase(name, "from") ||
             ascii_equal_nocase(name, "by") || ascii_equal_nocase(name, "values")) &&
            holds_javascript_url(value))
            return "a javascript: URL in an animation";
        return {};
    }
    const bool frame_url =
        ((ascii_equal_nocase(tag, "iframe") || ascii_equal_nocase(tag, "frame") ||
          ascii_equal_nocase(tag, "embed")) &&
         ascii_equal_nocase(name, "src")) ||
        (ascii_equal_nocase(tag, "object") && ascii_equal_nocase(name, "data"));
    if (frame_url && has_scheme(value, "data:")) return "a data: URL in a frame";
    if (navigates_to(tag, name) && has_scheme(value, "data:")) return "a data: URL to open";
    if (ascii_equal_nocase(tag, "meta") && ascii_equal_nocase(name, "http-equiv"))
        return "a meta refresh";
    return {};
}

}  // namespace dravik::detail
