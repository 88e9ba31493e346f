#include "desktop-shell/edit_queue.hpp"

#include <fmt/format.h>

#include "desktop-shell/window.hpp"
#include "util/start_marks.hpp"

namespace kv::shell {

EditQueue::EditQueue(std::shared_ptr<EditSocket> socket)
    : socket_(std::move(socket)), writer_(std::make_unique<dravik::EditWriter>()) {
    socket_id_ = socket_->take_webview_id();
    restarts_seen_ = socket_->restarts();
}

EditQueue::~EditQueue() {
    if (restart_listener_) socket_->remove_restart_listener(restart_listener_);
    drop_scripts("the window closed");
    socket_->connections()->remove(socket_id_);
}

std::string EditQueue::edits_url() const {
    return kv::shell::edits_url(socket_->info(), socket_id_);
}

std::string EditQueue::server_key_text() const {
    return kv::shell::server_key_text(socket_->info());
}

void EditQueue::send_edits() {
    mark_start("first batch");
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(writer_->finish());
    const std::uint32_t sequence = batch_sequence(*bytes);
    auto [notifier, receiver] = applied_notifier();
    socket_->connections()->queue(socket_id_,
                                  EditBatch{std::move(bytes), sequence, std::move(notifier)});
    if (in_flight_) in_flight_->abandon();
    in_flight_ = std::move(receiver);
    in_flight_sequence_ = sequence;
}

bool EditQueue::awaiting(std::function<void()> wake) {
    if (!in_flight_) return false;
    if (in_flight_->wait(std::move(wake))) return true;
    mark_start("first batch applied");
    return false;
}

void EditQueue::supersede() {
    socket_->connections()->supersede(socket_id_, writer_->next_sequence());
}

void EditQueue::renew() {
    const std::uint32_t old = socket_id_;
    socket_id_ = socket_->take_webview_id();
    if (in_flight_) in_flight_->abandon();
    in_flight_.reset();
    writer_ = std::make_unique<dravik::EditWriter>();
    socket_->connections()->remove(old);
    // Scripts the dead page was running may never report back.
    running_ = std::make_shared<int>(0);
}

bool EditQueue::take_socket_restart() {
    const auto now = socket_->restarts();
    if (now == restarts_seen_) return false;
    restarts_seen_ = now;
    return true;
}

void EditQueue::on_socket_restart(std::function<void()> wake) {
    if (restart_listener_) socket_->remove_restart_listener(restart_listener_);
    restart_listener_ = socket_->add_restart_listener(std::move(wake));
}

void EditQueue::hand_over(PageScript script) {
    scripts_.push_back(std::move(script));
}

bool EditQueue::run_scripts(PageView& view, std::function<void()> finished) {
    if (scripts_.empty()) return false;
    mark_start("scripts run");
    auto scripts = std::move(scripts_);
    scripts_.clear();
    // The page holds each script back until the batch on its way is applied: waiting here for
    // its acknowledgement would cost the script a round trip and the page a paint in between.
    const std::string wait_for_batch =
        in_flight() ? fmt::format("await window.pageBridge.afterBatch({});\n", in_flight_sequence_)
                    : std::string();
    for (auto& script : scripts) {
        ++*running_;
        view.run_script(
            wait_for_batch + std::move(script.body),
            [running = running_, done = std::move(script.done), finished](kv::Result<Json> result) {
                --*running;
                if (done) done(std::move(result));
                if (finished) finished();
            });
    }
    return true;
}

void EditQueue::drop_scripts(std::string_view why) {
    auto scripts = std::move(scripts_);
    scripts_.clear();
    for (auto& script : scripts)
        if (script.done) script.done(kv::Err{std::string(why)});
}

}  // namespace kv::shell
