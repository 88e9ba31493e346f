/*
 * Turns the build's version text into an epoch and hands out the build's identity along with the
 * address of the update server. The identity is built once, on first use, and its epoch is parsed
 * from the same text that is shown to the user. The address is looked up in the environment on
 * each call, so a change there takes effect at once.
 */
#include "update/product.hpp"

#include <cstdlib>
#include <ctime>

#include "util/utf8.hpp"
#include "util/version.hpp"

namespace kv::update {

namespace {

// Checks no bounds: the caller must have made sure that `at + n` lies within the text.
bool read_digits(std::string_view text, std::size_t at, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<std::uint64_t> version_epoch_of(std::string_view t) {
    // "2026.11.24-2127"
    if (t.size() != 15 || t[4] != '.' || t[7] != '.' || t[10] != '-') return std::nullopt;
    int year, month, day, hour, minute;
    if (!read_digits(t, 0, 4, year) || !read_digits(t, 5, 2, month) || !read_digits(t, 8, 2, day) ||
        !read_digits(t, 11, 2, hour) || !read_digits(t, 13, 2, minute)) {
        return std::nullopt;
    }
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // `timegm` reads the fields as UTC and normalises `tm` in place: 2026.02.30 comes back as
    // March 2, and 2 no longer equals 30.
    std::time_t seconds = timegm(&tm);
    // timegm folds a day past the month's end into the next: such a text names no minute.
    if (seconds < 0 || tm.tm_mday != day) return std::nullopt;
    return static_cast<std::uint64_t>(seconds);
}

const UpdateProduct& this_product() {
    static const UpdateProduct product = [] {
        UpdateProduct p;
        p.name = "Karvelt";
        p.id = "karvelt";
        p.server_variable = "KARVELT_SERVER_URL";
        p.version_display = std::string(version());
        // A version text that does not parse gives epoch 0, which orders before a release with a
        // positive epoch.
        p.version_epoch = version_epoch_of(p.version_display).value_or(0);
        p.platform = Platform::KarveltLinux;
        return p;
    }();
    return product;
}

std::string update_server_url(const UpdateProduct& product) {
    const char* value = std::getenv(product.server_variable.c_str());
    if (value && utf8::valid(value)) return value;
    return KARVELT_UPDATE_SERVER_URL;
}

}  // namespace kv::update
