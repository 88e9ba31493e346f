#include "update/http.hpp"

#include <chrono>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

namespace kv::update {

namespace {

void init_curl() {
    // Thread-safe from curl 7.84 on; done once for the process.
    [[maybe_unused]] static const CURLcode once = curl_global_init(CURL_GLOBAL_DEFAULT);
}

using Clock = std::chrono::steady_clock;

struct Transfer {
    CURL* curl = nullptr;
    const BodySink* sink = nullptr;
    std::chrono::seconds read_timeout{};
    Clock::time_point last_data = Clock::now();  // the start, then the last header or body byte
    std::string status_line;  // of the last response: a redirect's is replaced by the next
    std::optional<std::string> failure;  // set when the transfer was stopped on purpose
    std::string url;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last_data = Clock::now();
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        while (!line.empty() &&
               (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
            line.remove_suffix(1);
        }
        t->status_line = line;
    }
    return size * count;
}

// "404 Not Found" from "HTTP/1.1 404 Not Found".
std::string status_text(long code, std::string_view status_line) {
    auto space = status_line.find(' ');
    if (space == status_line.npos) return fmt::format("{}", code);
    return std::string(status_line.substr(space + 1));
}

// Names the address that answered, after any redirect.
std::optional<std::string> status_failure(Transfer& t) {
    long code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 400) return std::nullopt;
    char* url = nullptr;
    curl_easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &url);
    return fmt::format("HTTP status {} for url ({})", status_text(code, t.status_line),
                       url ? url : "");
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last_data = Clock::now();
    std::size_t n = size * count;
    // The status is known before the first byte of the body.
    if (auto bad = status_failure(*t)) {
        t->failure = std::move(bad);
        return CURL_WRITEFUNC_ERROR;
    }
    auto done = (*t->sink)({reinterpret_cast<const std::uint8_t*>(data), n});
    if (!done) {
        t->failure = std::move(done.error());
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// Called at least once a second while the transfer waits.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (Clock::now() - t->last_data < t->read_timeout) return 0;
    t->failure = fmt::format(
        "error sending request for url ({}): operation timed out: no data "
        "for {} s",
        t->url, t->read_timeout.count());
    return 1;
}

}  // namespace

Status<> http_get(const std::string& url, const HttpOptions& options, const BodySink& sink) {
    init_curl();
    Transfer t;
    t.sink = &sink;
    t.url = url;
    t.read_timeout = options.read_timeout;
    t.curl = curl_easy_init();
    if (!t.curl) return Err(fmt::format("error sending request for url ({}): no HTTP client", url));
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(t.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(t.curl, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
    // HTTPS only, for the first request and every redirect; verification stays on.
    curl_easy_setopt(t.curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(t.curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(t.curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(t.curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(t.curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) curl_easy_setopt(t.curl, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(t.curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count() * 1000));
    // curl's own low-speed limit averages over seconds of past data, so a stall right after
    // some data would go on past the limit: the time since the last byte is watched here.
    curl_easy_setopt(t.curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(t.curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(t.curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(t.curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(t.curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);

    CURLcode code = curl_easy_perform(t.curl);
    std::optional<std::string> failure = std::move(t.failure);
    if (!failure && code != CURLE_OK) {
        failure = fmt::format("error sending request for url ({}): {}", url,
                              detail[0] ? detail : curl_easy_strerror(code));
    }
    if (!failure) failure = status_failure(t);  // a failing status without a body
    curl_easy_cleanup(t.curl);
    if (failure) return Err(std::move(*failure));
    return ok();
}

Result<std::string> http_get_text(const std::string& url, const HttpOptions& options,
                                  std::size_t cap) {
    std::string body;
    auto got = http_get(url, options, [&](std::span<const std::uint8_t> piece) -> Status<> {
        if (piece.size() > cap - body.size()) {
            return Err(fmt::format("the answer from {} is longer than {} bytes", url, cap));
        }
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return ok();
    });
    if (!got) return Err(std::move(got.error()));
    return body;
}

}  // namespace kv::update
