#include "audio/hosts/pulse/detail/connection.hpp"

namespace kv::audio::pulse::detail {

namespace {

bool settled(pa_context_state_t s) {
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
}

// The time event behind `wait`'s deadline only wakes the waiter.
void deadline_passed(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

}  // namespace

std::string error_text(int code) {
    const char* text = pa_strerror(code);
    return text ? text : "unknown error";
}

Result<std::unique_ptr<Connection>> Connection::open(const char* client_name, Deadline deadline) {
    std::unique_ptr<Connection> c(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return Err("cannot create the PulseAudio main loop");
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), client_name);
    if (!c->context_) return Err("cannot create a PulseAudio context");
    pa_context_set_state_callback(c->context_, &Connection::state_changed, c.get());
    if (pa_threaded_mainloop_start(c->loop_) < 0) {
        return Err("cannot start the PulseAudio main loop thread");
    }
    Lock lock(*c);
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return Err(c->error_text());
    }
    const bool answered =
        c->wait([&] { return settled(pa_context_get_state(c->context_)); }, deadline);
    if (!answered) return Err(detail::error_text(PA_ERR_TIMEOUT));
    if (pa_context_get_state(c->context_) != PA_CONTEXT_READY) return Err(c->error_text());
    return c;
}

Connection::~Connection() {
    if (loop_ && context_) {
        Lock lock(*this);
        closing_ = true;
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
    }
    if (loop_) pa_threaded_mainloop_stop(loop_);
    if (context_) pa_context_unref(context_);
    if (loop_) pa_threaded_mainloop_free(loop_);
}

void Connection::state_changed(pa_context* c, void* self) {
    auto* conn = static_cast<Connection*>(self);
    const pa_context_state_t s = pa_context_get_state(c);
    if (!PA_CONTEXT_IS_GOOD(s) && !conn->closing_ && conn->on_lost_) conn->on_lost_();
    conn->signal();
}

bool Connection::wait(const std::function<bool()>& done, Deadline deadline) {
    if (done()) return true;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Deadline::duration::zero()) return false;
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    pa_time_event* timer =
        pa_context_rttime_new(context_, pa_rtclock_now() + usec + 1, &deadline_passed, loop_);
    bool ok = false;
    while (true) {
        if (done()) {
            ok = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        pa_threaded_mainloop_wait(loop_);
    }
    if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    return ok;
}

bool Connection::run(const std::function<pa_operation*(bool* done)>& start, Deadline deadline) {
    bool done = false;
    pa_operation* op = start(&done);
    if (!op) return false;
    const bool ended =
        wait([&] { return done || pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, deadline);
    if (!ended || !done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ended && done;
}

std::string Connection::error_text() const {
    return detail::error_text(pa_context_errno(context_));
}

}  // namespace kv::audio::pulse::detail
