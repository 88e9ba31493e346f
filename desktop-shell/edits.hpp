#pragma once
// The edit socket: a WebSocket server on 127.0.0.1 that only the shell's own pages can join,
// carrying each page's edit batches, and the table of batches per web view.
//
// No batch is lost or applied twice. A batch waits in the table until its page acknowledges it:
// a connection takes the oldest one, sends it and waits; only the page's acknowledgement
// completes its notifier. A connection that ends any other way puts its batch back first in
// line, so the page's next connection sends it again (the page skips a number it has already
// applied). One connection at a time serves a web view; a second one makes the first let go.
//
// Threads: the accept thread upgrades connections one at a time, each within a time limit, and
// re-creates the listener (new port, new keys) when accepting fails; every live connection has
// a thread of its own. The table and the address are shared under their own locks; everything
// else here is safe to call from any thread.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace kv::shell {

inline constexpr std::size_t kEditKeyBytes = 256;
using EditKey = std::array<std::uint8_t, kEditKeyBytes>;

// URL-safe base64 with "=" padding: 344 characters.
std::string encode_key_base64(const EditKey& key);

// The socket's identity: the key the page proves itself with, the one the shell proves itself
// with, and the listener's port. Made anew with every listener, never stored.
struct EditServerInfo {
    EditKey client_key{};
    EditKey server_key{};
    std::uint16_t port = 0;
};

// Two independent keys, each 256 bytes drawn from a generator seeded with 32 bytes of the
// operating system's random source.
EditServerInfo make_edit_keys();

// "ws://127.0.0.1:{port}/{webview}/{client key text}"
std::string edits_url(const EditServerInfo& info, std::uint32_t webview);
std::string server_key_text(const EditServerInfo& info);

// ---------------------------------------------------------------------------------------------
// The acknowledgement of one batch

enum class BatchState : std::uint8_t { Waiting, Applied, Abandoned };

namespace detail {
struct AckCore;
}

// The renderer's end: what became of its newest batch.
class AppliedReceiver {
  public:
    AppliedReceiver() = default;
    explicit AppliedReceiver(std::shared_ptr<detail::AckCore> core);
    AppliedReceiver(AppliedReceiver&&) noexcept = default;
    AppliedReceiver& operator=(AppliedReceiver&&) noexcept;
    ~AppliedReceiver();
    BatchState state() const;
    // While the batch waits, `wake` is kept and called (from any thread) once it is applied or
    // abandoned; false, and nothing kept, when that has already happened.
    bool wait(std::function<void()> wake);
    // The renderer stops waiting: the batch counts as abandoned on this side.
    void abandon();

  private:
    std::shared_ptr<detail::AckCore> core_;
};

// The connection's end. Dropped without `complete`, the batch counts as abandoned.
class AppliedNotifier {
  public:
    AppliedNotifier() = default;
    explicit AppliedNotifier(std::shared_ptr<detail::AckCore> core) : core_(std::move(core)) {}
    AppliedNotifier(AppliedNotifier&&) noexcept = default;
    AppliedNotifier& operator=(AppliedNotifier&&) noexcept;
    ~AppliedNotifier();
    // The page applied the batch. False when the renderer's end is gone or no longer waits.
    bool complete();

  private:
    std::shared_ptr<detail::AckCore> core_;
};

std::pair<AppliedNotifier, AppliedReceiver> applied_notifier();

struct EditBatch {
    std::shared_ptr<const std::vector<std::uint8_t>> edits;
    std::uint32_t sequence = 0;  // the batch's own number, from its header
    AppliedNotifier edits_applied;
};

// The number in an edit batch's header; 0 when the bytes are too short to hold one.
std::uint32_t batch_sequence(const std::vector<std::uint8_t>& edits);

// ---------------------------------------------------------------------------------------------
// The table of web views and their batches

class EditConnections {
  public:
    // ---- The renderer's side (main thread)
    // Puts the batch at the end of the web view's line.
    void queue(std::uint32_t webview, EditBatch batch);
    // A new page supersedes the batches below `first_kept` that still wait for the web view,
    // also one that a connection is sending now and gives back later.
    void supersede(std::uint32_t webview, std::uint32_t first_kept);
    // Forgets the web view: its waiting batches are abandoned and its connection closed.
    void remove(std::uint32_t webview);

    // ---- What the table holds (tests, logs)
    std::size_t waiting(std::uint32_t webview) const;
    bool connected(std::uint32_t webview) const;
    bool known(std::uint32_t webview) const;

    // ---- The connections' side
    // Registers a connection for the web view, with its socket descriptor (shut down when the
    // connection must let go). None when another connection still serves it: that one is told
    // to let go, and the page's next attempt finds the place free.
    std::optional<std::uint64_t> attach(std::uint32_t webview, int fd);
    struct Outgoing {
        std::shared_ptr<const std::vector<std::uint8_t>> edits;
        std::uint32_t sequence = 0;
    };
    // Waits for the next batch of the connection's web view and marks it as sent; none when the
    // connection must end (it let go, or the web view was forgotten).
    std::optional<Outgoing> next(std::uint32_t webview, std::uint64_t connection);
    enum class Applied : std::uint8_t { Completed, ReceiverGone, NothingInFlight };
    // The page acknowledged the batch in flight: its notifier completes.
    Applied applied(std::uint32_t webview, std::uint64_t connection);
    // The connection ended: its unacknowledged batch goes back first in line (unless a new page
    // superseded it), and the web view waits for its next connection.
    void detach(std::uint32_t webview, std::uint64_t connection);
    // Shuts every live connection down (the socket's end).
    void close_all();

  private:
    struct Entry {
        std::deque<EditBatch> pending;
        std::optional<EditBatch> in_flight;
        std::uint64_t connection = 0;  // 0: waiting for a connection
        int fd = -1;
        bool letting_go = false;
        std::uint32_t floor = 0;  // batches numbered below it are superseded
    };
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint32_t, Entry> entries_;
    std::uint64_t next_connection_ = 1;
};

// ---------------------------------------------------------------------------------------------
// The server

struct EditSocketOptions {
    // An upgrade request that has not arrived and been answered by then closes its connection.
    std::chrono::milliseconds upgrade_limit{5000};
    // Between attempts to bind a new listener after a failed accept.
    std::chrono::milliseconds rebind_delay{1000};
    // Makes a listening socket (close-on-exec) and returns its descriptor; the default binds
    // 127.0.0.1 on a port the system picks.
    std::function<kv::Result<int>()> bind;
    // The clock of the acknowledgement timing.
    std::function<std::chrono::steady_clock::time_point()> now;
};

class EditSocket {
  public:
    // Binds the listener, makes the keys and starts the accept thread.
    static kv::Result<std::shared_ptr<EditSocket>> start(EditSocketOptions options = {});
    ~EditSocket();
    EditSocket(const EditSocket&) = delete;
    EditSocket& operator=(const EditSocket&) = delete;

    EditServerInfo info() const;
    const std::shared_ptr<EditConnections>& connections() const { return connections_; }
    // The next web view id: 0 first, shared by every web view of the process.
    std::uint32_t take_webview_id();

    // How often the listener has been re-created.
    std::uint64_t restarts() const;
    // Called on the accept thread after each re-creation, once the new address is in place.
    std::uint64_t add_restart_listener(std::function<void()> listener);
    void remove_restart_listener(std::uint64_t id);

    // Makes the pending accept fail, as a broken listener would: the listener is re-created.
    void interrupt_accept();

    struct Impl;

  private:
    explicit EditSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::shared_ptr<EditConnections> connections_;
};

// The answer to an upgrade request's path ("target", query included): the web view it names,
// or the refusal's status and body.
struct EditPathCheck {
    std::optional<std::uint32_t> webview;
    unsigned status = 0;
    std::string body;
};
EditPathCheck check_edit_path(std::string_view target, std::string_view client_key_text);

}  // namespace kv::shell
