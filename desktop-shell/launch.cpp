#include "desktop-shell/launch.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>

#include "desktop-shell/event_proxy.hpp"
#include "desktop-shell/gl_renderer.hpp"
#include "desktop-shell/gtk_window.hpp"
#include "desktop-shell/protocol.hpp"
#include "log/log.hpp"
#include "util/files.hpp"
#include "util/start_marks.hpp"

namespace kv::shell {

namespace {

// A GLib source that is ready while the proxy holds events.
struct ProxySource {
    GSource base;
    EventProxy* proxy;
};

gboolean proxy_prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    return reinterpret_cast<ProxySource*>(source)->proxy->pending();
}
gboolean proxy_check(GSource* source) {
    return reinterpret_cast<ProxySource*>(source)->proxy->pending();
}
gboolean proxy_dispatch(GSource*, GSourceFunc callback, gpointer data) {
    return callback ? callback(data) : G_SOURCE_CONTINUE;
}
GSourceFuncs kProxyFuncs = {proxy_prepare, proxy_check, proxy_dispatch, nullptr, nullptr, nullptr};

}  // namespace

struct Shell::Impl {
    GMainContext* context = g_main_context_default();
    GMainLoop* loop = nullptr;
    std::unique_ptr<EventProxy> proxy;
    GSource* source = nullptr;
    std::vector<guint> signal_sources;
    guint start_source = 0;
    std::map<WindowId, guint> timers;
    std::shared_ptr<ShellShared> shared;
    std::unique_ptr<GtkWindowLayer> layer;
    std::unique_ptr<ShellApp> app;
    bool ended = false;

    void handle_queued() {
        for (auto& event : proxy->take()) {
            if (ended) break;
            app->handle(LoopEvent{std::move(event)});
        }
    }
    void check_exit() {
        if (!ended && app->control_flow() == ControlFlow::Exit) {
            ended = true;
            proxy->close();
            if (g_main_loop_is_running(loop)) g_main_loop_quit(loop);
        }
    }
    void schedule(WindowId id, std::optional<dravik::TimePoint> deadline) {
        if (auto it = timers.find(id); it != timers.end()) {
            g_source_remove(it->second);
            timers.erase(it);
        }
        if (!deadline) return;
        const auto wait = *deadline - std::chrono::steady_clock::now();
        const auto ms =
            std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        struct Timer {
            Impl* impl;
            WindowId id;
        };
        timers[id] = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(std::min<std::int64_t>(ms, INT32_MAX)),
            [](gpointer data) -> gboolean {
                auto* t = static_cast<Timer*>(data);
                t->impl->timers.erase(t->id);
                t->impl->proxy->post(ev::Poll{t->id});
                return G_SOURCE_REMOVE;
            },
            new Timer{this, id}, [](gpointer data) { delete static_cast<Timer*>(data); });
    }
};

Shell::Shell(std::unique_ptr<dravik::VirtualDom> dom, Config config, ShellOptions options)
    : impl_(std::make_unique<Impl>()) {
    auto& impl = *impl_;
    impl.loop = g_main_loop_new(impl.context, FALSE);
    impl.proxy =
        std::make_unique<EventProxy>([context = impl.context] { g_main_context_wakeup(context); });
    impl.source = g_source_new(&kProxyFuncs, sizeof(ProxySource));
    reinterpret_cast<ProxySource*>(impl.source)->proxy = impl.proxy.get();
    g_source_set_callback(
        impl.source,
        [](gpointer data) -> gboolean {
            auto* impl = static_cast<Impl*>(data);
            impl->handle_queued();
            return G_SOURCE_CONTINUE;
        },
        &impl, nullptr);
    g_source_attach(impl.source, impl.context);

    auto socket = EditSocket::start(options.edits);
    if (!socket) log::panic(socket.error());

    impl.shared = std::make_shared<ShellShared>();
    impl.shared->post = [proxy = impl.proxy.get()](ShellEvent event) {
        return proxy->post(std::move(event));
    };
    impl.shared->schedule_poll = [&impl](WindowId id, std::optional<dravik::TimePoint> deadline) {
        impl.schedule(id, deadline);
    };
    impl.shared->edit_socket = std::move(*socket);
    impl.shared->assets_folder = assets_folder();
    impl.shared->file_chooser = gtk_file_chooser();
    impl.layer = std::make_unique<GtkWindowLayer>(impl.shared->post);
    impl.app =
        std::make_unique<ShellApp>(impl.shared, *impl.layer, std::move(dom), std::move(config));
    impl.app->after_event = [&impl] { impl.check_exit(); };

    if (options.handle_signals) {
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
            impl.signal_sources.push_back(g_unix_signal_add(
                signal,
                [](gpointer data) -> gboolean {
                    static_cast<Impl*>(data)->proxy->post(ev::Shutdown{});
                    return G_SOURCE_CONTINUE;
                },
                &impl));
        }
    }
    // The loop's start makes the first window.
    impl.start_source = g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* impl = static_cast<Impl*>(data);
            impl->start_source = 0;
            mark_start("loop");
            impl->app->handle(LoopEvent{StartEvent{}});
            return G_SOURCE_REMOVE;
        },
        &impl, nullptr);
}

Shell::~Shell() {
    auto& impl = *impl_;
    impl.ended = true;
    impl.proxy->close();
    if (impl.start_source) g_source_remove(impl.start_source);
    for (guint s : impl.signal_sources)
        g_source_remove(s);
    for (auto& [id, timer] : impl.timers)
        g_source_remove(timer);
    impl.timers.clear();
    impl.app.reset();
    g_source_destroy(impl.source);
    g_source_unref(impl.source);
    g_main_loop_unref(impl.loop);
    // Let GTK finish destroying the windows before the socket goes.
    while (g_main_context_pending(impl.context))
        g_main_context_iteration(impl.context, FALSE);
}

int Shell::run() {
    if (!impl_->ended) g_main_loop_run(impl_->loop);
    return impl_->app->exit_code();
}

bool Shell::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A tick, so that the loop comes back to look at the condition and the clock.
    const guint tick = g_timeout_add(
        5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool held = done();
    while (!held && !impl_->ended && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(impl_->context, TRUE);
        held = done();
    }
    g_source_remove(tick);
    return held;
}

bool Shell::ended() const {
    return impl_->ended;
}

ShellApp& Shell::app() {
    return *impl_->app;
}

ShellShared& Shell::shared() {
    return *impl_->shared;
}

bool Shell::post(ShellEvent event) {
    return impl_->proxy->post(std::move(event));
}

void launch_desktop(std::unique_ptr<dravik::VirtualDom> dom, Config config) {
    log::ensure(::syscall(SYS_gettid) == ::getpid(),
                "the shell's event loop runs on the main thread");
    // The web view waits for the GL renderer: the answer kept from an earlier start, or a probe
    // that runs while GTK and the shell are made. The settings folder is named as the program.
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.stem().empty())
        if (auto folder = config_dir(exe.stem().string()))
            keep_gl_renderer_in(*folder / "gl-renderer");
    start_gl_renderer();
    log::ensure(gtk_init_check(nullptr, nullptr), "the window layer could not open the display");
    int code = 0;
    {
        Shell shell(std::move(dom), std::move(config));
        code = shell.run();
        log::flush_log_guard();
        std::fflush(nullptr);
        // Threads of the edit socket and of WebKit may still run: end here, not through exit.
        ::_exit(code);
    }
}

}  // namespace kv::shell
