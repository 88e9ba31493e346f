#include "ui/link/probe.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/buffered_read_stream.hpp>

#include "log/log.hpp"
#include "proto/line.hpp"
#include "proto/to_ui.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"
#include "util/workers.hpp"

namespace kv::ui::link {

namespace {

using Reader = boost::asio::buffered_read_stream<detail::FdReadStream&>;

// The display points of the traces drawn at once, on up to four threads: a project may hold
// thousands at its chosen position, and the window waits for them before it shows the project.
void refresh_points_in_parallel(std::vector<project::Trace>& all, const std::string& position) {
    std::vector<project::Trace*> traces;
    for (project::Trace& t : all)
        if (t.visible && t.position == position) traces.push_back(&t);
    constexpr std::size_t kChunk = 64;
    const std::size_t workers = std::min<std::size_t>(
        {std::max(1u, std::thread::hardware_concurrency()), 4, traces.size() / (4 * kChunk) + 1});
    if (workers <= 1) {
        for (project::Trace* t : traces)
            t->refresh_points();
        return;
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::exception_ptr> failures(workers);
    auto work = [&](std::size_t worker) {
        try {
            for (std::size_t i; (i = next.fetch_add(kChunk)) < traces.size();)
                for (std::size_t k = i; k < std::min(i + kChunk, traces.size()); ++k)
                    traces[k]->refresh_points();
        } catch (...) {
            failures[worker] = std::current_exception();
            next = traces.size();
        }
    };
    run_workers(workers, work);
    for (const auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

spdlog::logger& link_log() {
    return log::log_target(kLogTarget);
}

// One line by the protocol's rule, judged in the order that keeps each failure's own text: the
// length first (a line cut at the limit may end inside a character), then the stream's error,
// then the encoding, then whether the line was whole.
struct LineRead {
    enum Kind { Line, TooLong, Error, NotUtf8, Closed } kind = Line;
    std::string error;
};

// Asks for the line's room to be backed by huge pages where the kernel leaves that to the
// program: a State of tens of megabytes otherwise takes a page fault every 4 KiB as it arrives, a
// tenth of a second on a virtual machine.
void advise_huge_pages(std::string& line) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(line.data());
    const std::uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t to = (begin + line.capacity()) & ~(kHuge - 1);
    // Only advice: where it is refused, the pages are small.
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

LineRead read_line(Reader& reader, std::string& line) {
    line.clear();
    // Room for the longest line at once: a season's State is tens of megabytes, and growing to
    // it by doubling copied it again at each step and mapped and unmapped every step's block.
    // Pages never written take no memory.
    line.reserve(proto::kMaxLineBytes);
    advise_huge_pages(line);
    boost::system::error_code ec;
    proto::read_line_limited(reader, line, ec);
    if (ec == proto::LineError::too_long) return {LineRead::TooLong, {}};
    if (ec) return {LineRead::Error, ec.message()};
    if (!utf8::valid(line)) return {LineRead::NotUtf8, "stream did not contain valid UTF-8"};
    if (line.empty() || line.back() != '\n') return {LineRead::Closed, {}};
    return {};
}

std::string over_limit_reason() {
    return fmt::format("a line over {} MiB", proto::kMaxLineText / (1024 * 1024));
}

// What the buffered reader holds beyond the lines taken.
std::string unread(Reader& reader) {
    std::string out(reader.in_avail(), '\0');
    if (!out.empty()) {
        boost::system::error_code ec;
        const std::size_t n = reader.read_some(boost::asio::buffer(out), ec);
        out.resize(n);
    }
    return out;
}

Probe failed(std::string_view why) {
    link_log().warn("engine: {}", log::escape_control(why));
    return probe::Failed{};
}

// The connection handed on: reads block without limit again, and the reader's unread bytes go
// with it.
template <class Build>
Probe hand_over(Socket& sock, Reader& reader, Build build) {
    if (auto cleared = detail::set_receive_timeout(sock.get(), std::chrono::milliseconds(0));
        !cleared) {
        return failed(cleared.error());
    }
    return build(unread(reader), std::move(sock));
}

}  // namespace

void refresh_drawn_points(project::Project& project) {
    refresh_points_in_parallel(project.traces, project.position);
}

std::uint64_t own_exe_mtime() {
    return build_stamp();
}

Probe probe_engine(const ProbeOptions& options) {
    auto connected = detail::connect_loopback(options.port, options.connect);
    if (!connected) return probe::Absent{};
    Socket sock = std::move(*connected);

    if (auto st = detail::set_no_delay(sock.get()); !st) return failed(st.error());
    if (auto st = detail::set_receive_timeout(sock.get(), options.hello_read); !st) {
        return failed(st.error());
    }
    detail::FdReadStream stream(sock.get());
    // The State of a season's project is tens of MiB: read in large parts, not 8 KiB ones.
    constexpr std::size_t kProbeBufferBytes = std::size_t{1} << 20;
    Reader reader(stream, kProbeBufferBytes);

    auto incompatible = [&](std::string reason, bool engine_newer) {
        return hand_over(sock, reader, [&](std::string leftover, Socket s) -> Probe {
            return probe::Incompatible{std::move(leftover), std::move(reason), std::move(s),
                                       engine_newer};
        });
    };

    std::string line;
    LineRead hello_read = read_line(reader, line);
    switch (hello_read.kind) {
        case LineRead::TooLong:
            return incompatible(over_limit_reason(), false);
        case LineRead::Error:
        case LineRead::NotUtf8:
            return failed(hello_read.error);
        case LineRead::Closed:
            return failed("closed before the hello");
        case LineRead::Line:
            break;
    }
    auto first = proto::ToUi::from_line(line);
    if (!first) return incompatible(fmt::format("an unreadable hello ({})", first.error()), false);
    const auto* hello = std::get_if<proto::Hello>(&*first);
    if (!hello) return failed("no hello");

    const std::uint64_t own = options.own_stamp.value_or(own_exe_mtime());
    const bool another_build = hello->exe_mtime != own;
    const bool engine_newer = hello->exe_mtime > own;
    const std::uint32_t pid = hello->pid;
    if (hello->version != proto::kProtocolVersion) {
        return incompatible(
            fmt::format("protocol {}, this window {}", hello->version, proto::kProtocolVersion),
            engine_newer);
    }

    if (auto st = detail::set_receive_timeout(sock.get(), options.state_read); !st) {
        return failed(st.error());
    }
    LineRead state_read = read_line(reader, line);
    switch (state_read.kind) {
        case LineRead::TooLong:
            return incompatible(over_limit_reason(), engine_newer);
        case LineRead::Error:
        case LineRead::NotUtf8:
            return failed(state_read.error);
        case LineRead::Closed:
            return failed("closed before the state");
        case LineRead::Line:
            break;
    }
    auto second = proto::ToUi::from_line(line);
    if (!second) {
        return incompatible(fmt::format("an unreadable state ({})", second.error()), engine_newer);
    }
    auto* state = std::get_if<proto::State>(&*second);
    if (!state) return failed("no state");
    refresh_drawn_points(state->project);

    link_log().info("connected to engine pid {}{}", pid, another_build ? " (another build)" : "");
    return hand_over(sock, reader, [&](std::string leftover, Socket s) -> Probe {
        return probe::Connected{std::move(leftover), std::move(s), std::move(*state), pid,
                                another_build,       engine_newer};
    });
}

}  // namespace kv::ui::link
