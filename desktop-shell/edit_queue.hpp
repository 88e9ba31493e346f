#pragma once
// One web view's side of the edit socket: the writer its renders go into, its id on the socket,
// the acknowledgement of its newest batch, and the page scripts waiting for their turn. A script
// handed over while a batch waits for the page runs once that batch is applied, so it finds the
// elements the batch made. Main thread only; the socket's threads complete acknowledgements.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "desktop-shell/edits.hpp"
#include "desktop-shell/events.hpp"
#include "dravik/edit_writer.hpp"
#include "util/result.hpp"

namespace kv::shell {

class PageView;

struct PageScript {
    std::string body;
    std::function<void(kv::Result<Json>)> done;  // may be empty
};

class EditQueue {
  public:
    explicit EditQueue(std::shared_ptr<EditSocket> socket);
    ~EditQueue();
    EditQueue(const EditQueue&) = delete;
    EditQueue& operator=(const EditQueue&) = delete;

    dravik::EditWriter& writer() { return *writer_; }
    std::uint32_t webview_socket_id() const { return socket_id_; }
    std::string edits_url() const;
    std::string server_key_text() const;

    // Hands what the writer holds to the socket as one batch; its acknowledgement is the one
    // now awaited, and an older one still awaited is given up.
    void send_edits();
    // True while the newest batch waits for its page; `wake` is then called (any thread) once
    // it no longer does.
    bool awaiting(std::function<void()> wake);
    // The newest batch still waits for its page (nothing is registered).
    bool in_flight() const { return in_flight_ && in_flight_->state() == BatchState::Waiting; }
    // A new page for this web view: what still waits for the old page is superseded by the full
    // rebuild about to be written.
    void supersede();
    // The page is gone: a new socket id, the batch in flight given up, a fresh writer, and the
    // old id's batches and connection dropped.
    void renew();

    // True once after each re-creation of the socket's listener (the page must reconnect).
    bool take_socket_restart();
    // Called (any thread) when the socket's listener was re-created.
    void on_socket_restart(std::function<void()> wake);

    void hand_over(PageScript script);
    bool has_scripts() const { return !scripts_.empty(); }
    bool scripts_running() const { return *running_ > 0; }
    // Runs the scripts handed over so far, in order; `finished` is called (main thread) as each
    // has run. False when there were none. While a batch is on its way each script first waits in
    // the page until that batch is applied, so it sees the page as the window rendered it.
    bool run_scripts(PageView& view, std::function<void()> finished);
    // Fails the scripts that wait: the page they were meant for is gone.
    void drop_scripts(std::string_view why);

  private:
    std::shared_ptr<EditSocket> socket_;
    std::unique_ptr<dravik::EditWriter> writer_;
    std::uint32_t socket_id_ = 0;
    std::optional<AppliedReceiver> in_flight_;
    std::uint32_t in_flight_sequence_ = 0;
    std::uint64_t restarts_seen_ = 0;
    std::uint64_t restart_listener_ = 0;
    std::deque<PageScript> scripts_;
    std::shared_ptr<int> running_ = std::make_shared<int>(0);
};

}  // namespace kv::shell
