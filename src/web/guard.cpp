#include "web/guard.hpp"

#include <arpa/inet.h>

#include <array>
#include <string>

namespace kv::web {
namespace {

// Tab, or space and visible ASCII: anything else makes a header unreadable.
bool readable(std::string_view text) {
    for (unsigned char c : text) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ascii_equal_no_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The host part of a readable Host value: trimmed, lower case, port and trailing dots removed.
std::string host_name(std::string_view value) {
    while (!value.empty() && is_blank(value.front()))
        value.remove_prefix(1);
    while (!value.empty() && is_blank(value.back()))
        value.remove_suffix(1);
    std::string host;
    for (char c : value)
        host.push_back(ascii_lower(c));
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        host = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
        bool digits = true;
        for (std::size_t i = colon + 1; i < host.size(); ++i)
            digits = digits && host[i] >= '0' && host[i] <= '9';
        if (digits) host.resize(colon);
    }
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    return host;
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

constexpr std::array<std::string_view, 5> kLocalSuffixes{".local", ".lan", ".home", ".home.arpa",
                                                         ".internal"};

// True: admitted by name; false: refused. Only for a readable Host.
bool host_admitted(std::string_view value) {
    const std::string host = host_name(value);
    if (is_dotted_ipv4(host) || is_ipv6_text(host)) return true;
    if (host.empty()) return false;
    if (host.find('.') == std::string::npos) return true;
    for (auto suffix : kLocalSuffixes) {
        if (ends_with(host, suffix)) return true;
    }
    return false;
}

}  // namespace

bool is_dotted_ipv4(std::string_view text) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        int value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            value = value * 10 + (text[i] - '0');
            ++i;
        }
        const std::size_t digits = i - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
        ++parts;
        if (i == text.size()) return parts == 4;
        if (text[i] != '.' || parts == 4) return false;
        ++i;
    }
}

bool is_ipv6_text(std::string_view text) {
    if (text.empty() || text.size() > 45) return false;
    const std::string copy(text);
    in6_addr addr{};
    return ::inet_pton(AF_INET6, copy.c_str(), &addr) == 1;
}

bool check_host_and_origin(std::optional<std::string_view> host,
                           std::optional<std::string_view> origin) {
    const bool host_readable = host && readable(*host);
    if (host_readable && !host_admitted(*host)) return false;
    if (!origin) return true;
    if (!readable(*origin) || !host_readable) return false;
    const auto scheme_end = origin->find("://");
    if (scheme_end == std::string_view::npos) return false;
    return ascii_equal_no_case(origin->substr(scheme_end + 3), *host);
}

}  // namespace kv::web
