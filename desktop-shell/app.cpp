/*
 * Turns loop events into work on the shell's windows: every event goes through one dispatcher,
 * which passes it to registered listeners before the shell acts on it itself. A window is created
 * hidden; its page's first "initialize" message triggers a full build of the interface, and from
 * then on Poll events run tasks, render, and send batches of edits, one batch at a time. A
 * per-window flag merges wake-ups into a single queued Poll. When a page's process dies, the
 * interface tree is kept, renders are discarded, and the tree is sent again once the reloaded page
 * initialises. Components talk to their window through a service object that may outlive it.
 */
#include "desktop-shell/app.hpp"

#include "desktop-shell/dispatch.hpp"
#include "desktop-shell/file_dialog.hpp"
#include "desktop-shell/ipc.hpp"
#include "desktop-shell/protocol.hpp"
#include "log/log.hpp"

namespace kv::shell {

namespace {

// The logger is looked up on the first call and the reference kept for the rest of the process, as
// in the two functions below.
spdlog::logger& app_log() {
    static spdlog::logger& logger = log::log_target("dravik_desktop::app");
    return logger;
}
spdlog::logger& webview_log() {
    static spdlog::logger& logger = log::log_target("dravik_desktop::webview");
    return logger;
}
spdlog::logger& launch_log() {
    static spdlog::logger& logger = log::log_target("dravik_desktop::launch");
    return logger;
}

// The root has rendered: the page's first "initialize" has been answered.
bool root_built(dravik::VirtualDom& dom) {
    // The scope can be missing as well as not yet rendered, and both count as not built. poll_vdom
    // relies on this to hold back incremental renders until handle_initialize has done the full
    // one.
    const auto* root = dom.scope_state(dom.root_scope());
    return root && root->output != nullptr;
}

void send_page_response(Responder& responder, Response response) {
    responder.respond(std::move(response));
}

}  // namespace

WebviewInstance::~WebviewInstance() {
    // Components and whoever asked for the window may still hold the service. With the back
    // pointer cleared first, calls they make while the members below are destroyed find no window
    // and fall back to their empty results.
    if (desktop) desktop->instance_ = nullptr;
    // The view first, so no page callback arrives while the rest goes.
    native.view.reset();
    native.window.reset();
    dom.reset();
    edits.reset();
}

ShellApp::ShellApp(std::shared_ptr<ShellShared> shared, WindowLayer& layer,
                   std::unique_ptr<dravik::VirtualDom> dom, Config config)
    : shared_(std::move(shared)), layer_(layer), pending_dom_(std::move(dom)) {
    // These settings are taken out before the config is moved into pending_config_ at the end. The
    // handler is moved, so the stored config no longer carries it; the two flags are plain copies.
    custom_event_handler_ = std::move(config.custom_event_handler);
    exit_on_last_window_close_ = config.exit_on_last_window_close;
    show_windows_on_tray_click_ = config.show_windows_on_tray_click;
    pending_config_ = std::move(config);
}

ShellApp::~ShellApp() {
    // Members are destroyed in reverse order of declaration, which would take the navigation rules
    // before the windows. The web views' callbacks hold a pointer to this object and read those
    // rules, so the windows go first, while everything else is intact.
    webviews_.clear();
}

// The result is null once the window has been removed. Posted events carry an id, not a pointer,
// so each handler looks the window up again and quietly drops events that arrive late.
WebviewInstance* ShellApp::find_webview(WindowId id) {
    auto it = webviews_.find(id);
    return it == webviews_.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------------------------------------
// The handler

void ShellApp::handle(const LoopEvent& event) {
    // Each event starts from Wait, so an Exit lasts only until the next event is handled. Whoever
    // ends the loop must read control_flow() in after_event, not later.
    control_flow_ = ControlFlow::Wait;
    // Registered handlers and then the custom one see the event before the shell acts on it. For a
    // close request this means the window still exists while they run.
    shared_->handlers.dispatch(event);
    if (custom_event_handler_) custom_event_handler_(event);
    if (std::holds_alternative<StartEvent>(event)) {
        // Both pending values are consumed below, so the start event can be handled once: a second
        // one would find the interface pointer null and fail this check.
        log::ensure(pending_dom_ != nullptr, "Virtualdom should be set before initialization");
        log::ensure(pending_config_.has_value(), "Config should be set before initialization");
        auto config = std::move(*pending_config_);
        pending_config_.reset();
        // The first window is made hidden and takes its configured visibility when its page
        // first initialises; until then the page applies edits without animation frames.
        const bool visible = config.window().visible;
        make_window(std::move(pending_dom_), std::move(config), visible);
    } else if (const auto* w = std::get_if<WindowEvent>(&event)) {
        handle_window_event(*w);
    } else {
        handle_shell_event(std::get<ShellEvent>(event));
    }
    if (after_event) after_event();
}

void ShellApp::handle_window_event(const WindowEvent& event) {
    switch (event.kind) {
        case WindowEvent::Kind::CloseRequested:
            handle_close_requested(event.window);
            break;
        case WindowEvent::Kind::Destroyed:
            // When the shell closes a window itself, remove_webview has already erased the entry
            // before the native parts go. A Destroyed event that follows finds nothing here, so
            // the window is not removed twice.
            if (webviews_.contains(event.window)) {
                remove_webview(event.window);
                exit_if_last();
            }
            break;
        case WindowEvent::Kind::Resized:
        case WindowEvent::Kind::Focused:
            break;  // the web view fills its window by itself
    }
}

void ShellApp::handle_shell_event(const ShellEvent& event) {
    // The branch is picked at compile time by the exact type of the event. There is no final else,
    // so a new event type without a branch still compiles and is silently ignored, just as
    // TrayMenuEvent deliberately has an empty one.
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ev::GlobalHotKey>) {
                shared_->hotkeys.dispatch(e.id, e.state);
            } else if constexpr (std::is_same_v<E, ev::MenuEvent>) {
                handle_menu_event(e.id);
            } else if constexpr (std::is_same_v<E, ev::TrayIconEvent>) {
                handle_tray_icon_event(e);
            } else if constexpr (std::is_same_v<E, ev::TrayMenuEvent>) {
            } else if constexpr (std::is_same_v<E, ev::Poll>) {
                poll_vdom(e.window);
            } else if constexpr (std::is_same_v<E, ev::Ipc>) {
                handle_ipc(e.window, e.message);
            } else if constexpr (std::is_same_v<E, ev::WindowsDragDrop>) {
                if (auto* w = find_webview(e.window))
                    w->desktop->run_script("window.pageBridge.onNativeDrop();");
            } else if constexpr (std::is_same_v<E, ev::WindowsDragLeave>) {
                if (auto* w = find_webview(e.window))
                    w->desktop->run_script("window.pageBridge.onNativeDragLeave();");
            } else if constexpr (std::is_same_v<E, ev::WindowsDragOver>) {
                // Positions arrive in device pixels and are divided by the page's ratio: at ratio
                // 2, a pointer at 300, 120 becomes 150, 60. On the first event there is no last
                // target, so the element gets dragenter and then dragover. While the pointer stays
                // on the same element only dragover is sent; on moving to another, the new one
                // gets dragenter before the old one gets dragleave.
                if (auto* w = find_webview(e.window)) {
                    // The pointer in CSS pixels; the element under it gets the drag events.
                    // The document's method and the window's own property are read past any
                    // element named after them.
                    w->desktop->run_script(
                        "const ratio = window.devicePixelRatio;\n"
                        "const scale = typeof ratio === 'number' && ratio > 0 ? ratio : 1;\n"
                        "const x = " +
                        std::to_string(e.x) + " / scale, y = " + std::to_string(e.y) +
                        " / scale;\n"
                        "const el = Document.prototype.elementFromPoint.call(document, x, y);\n"
                        "const options = { bubbles: true, cancelable: true, clientX: x, clientY: y "
                        "};\n"
                        "const own = Object.getOwnPropertyDescriptor(window, 'lastDragTarget');\n"
                        "const last = own && own.value;\n"
                        "const Ctor = typeof DragEvent === 'function' ? DragEvent : MouseEvent;\n"
                        "if (el !== last) {\n"
                        "  if (el) el.dispatchEvent(new Ctor('dragenter', options));\n"
                        "  if (last) last.dispatchEvent(new Ctor('dragleave', options));\n"
                        "  window.lastDragTarget = el;\n"
                        "}\n"
                        "if (el) el.dispatchEvent(new Ctor('dragover', options));\n");
                }
            } else if constexpr (std::is_same_v<E, ev::NewWindow>) {
                handle_new_window();
            } else if constexpr (std::is_same_v<E, ev::CloseWindow>) {
                handle_close_window(e.window);
            } else if constexpr (std::is_same_v<E, ev::RequestClose>) {
                handle_close_requested(e.window);
            } else if constexpr (std::is_same_v<E, ev::WebviewCrashed>) {
                recover_webview(e.window);
            } else if constexpr (std::is_same_v<E, ev::Shutdown>) {
                control_flow_ = ControlFlow::Exit;
                exit_code_ = 0;
            }
        },
        event);
}

void ShellApp::handle_ipc(WindowId id, const IpcMessage& message) {
    switch (classify_ipc_method(message.method)) {
        case IpcMethodKind::UserEvent:
            // One that came during a dispatch waited for it here; one that still finds a
            // dispatch running is dropped.
            if (auto* w = find_webview(id); w && !event_dispatch_active())
                handle_user_event_message(*w, message, "dravik_desktop::app");
            break;
        case IpcMethodKind::Query:
            // The params are passed on whole; this branch only makes sure the window that sent the
            // query still exists.
            if (auto* w = find_webview(id)) handle_query_ipc(*w, message.params);
            break;
        case IpcMethodKind::BrowserOpen:
            open_in_browser(message.params);
            break;
        case IpcMethodKind::Initialize:
            handle_initialize(id);
            break;
        case IpcMethodKind::Other:
            // Error text from a page may hold invalid UTF-8, on which a default dump throws. The
            // replace handler writes a substitute character instead, so logging cannot fail on it.
            // Any other unknown method is ignored.
            if (message.method == "js_error")
                launch_log().warn(log::with_fields(
                    "javascript error in a window",
                    {{"error",
                      message.params.dump(-1, ' ', false, Json::error_handler_t::replace)}}));
            break;
    }
}

// ---------------------------------------------------------------------------------------------
// Windows

WebviewInstance& ShellApp::make_window(std::unique_ptr<dravik::VirtualDom> dom, Config config,
                                       bool visible_on_initialize) {
    // Ids only count up from 1 and are not reused. An event still queued for a closed window
    // therefore cannot reach one opened later.
    const WindowId id = next_window_++;
    auto instance = std::make_unique<WebviewInstance>();
    auto& w = *instance;
    w.id = id;
    w.dom = std::move(dom);
    // The edit queue is made per window, but all queues share the process's one edit socket.
    w.edits = std::make_unique<EditQueue>(shared_->edit_socket);
    w.visible_on_initialize = visible_on_initialize;
    w.desktop = std::make_shared<DesktopService>(shared_, id, config.close_behaviour);
    w.desktop->instance_ = &w;
    w.page.root_id = config.root_id;
    w.page.custom_head = config.custom_head;
    w.page.custom_index = config.custom_index;

    // The native window is created hidden whatever the config says. The configured value was
    // passed in as visible_on_initialize and is applied by handle_initialize.
    WindowAttributes attributes = config.window();
    attributes.visible = false;
    w.page.headless = true;

    auto post = shared_->post;
    auto flag = w.poll_posted;
    // The closure holds copies of the post function, the flag and the id, never the window, so a
    // task may keep it after the window has gone; the Poll it posts then finds nothing. If three
    // wakes come before the poll runs, the first exchange returns false and posts, and the other
    // two see true and do nothing.
    w.wake = [post, flag, id] {
        if (!flag->exchange(true)) post(ev::Poll{id});
    };
    w.dom->set_waker(w.wake);
    w.edits->on_socket_restart(w.wake);
    w.dom->set_document(std::make_shared<ShellDocument>(w.desktop));
    w.dom->set_clock(std::make_shared<dravik::SteadyClock>());
    w.dom->provide_root_context(w.desktop);
    // Components below the shell's root reach the generation through the framework.
    w.dom->provide_root_context(dravik::PageGeneration{&kv::shell::use_page_generation});
    // The rule is kept by window id because allow_navigation gets only the id. It is moved out
    // here, so the config handed to the window layer below no longer has it.
    if (config.navigation_rule) navigation_rules_[id] = std::move(config.navigation_rule);

    WindowCallbacks callbacks;
    callbacks.serve = [this, id](const Request& request, Responder responder) {
        serve(id, request, std::move(responder));
    };
    callbacks.ipc = [this, id](std::string text) {
        // A text that is no message (a doubled key included) is dropped without a line.
        auto message = parse_ipc_message(text);
        // After this, messages take one of two paths. A user event is handled inside this callback
        // when no listener is running, while everything else, including a user event raised from
        // within a listener, is posted and comes back through handle_ipc.
        if (!message) return;
        // Events of every frame are handled at once, unless they come from inside a listener.
        if (message->method == "user_event" && !event_dispatch_active()) {
            if (auto* w = find_webview(id))
                handle_user_event_message(*w, *message, "dravik_desktop::webview");
            return;
        }
        shared_->post(ev::Ipc{id, std::move(*message)});
    };
    // Recovery is posted rather than run here, so the web view is not reloaded from inside its own
    // callback.
    callbacks.crashed = [post = shared_->post, id] { post(ev::WebviewCrashed{id}); };
    if (!config.disable_drag_drop_handler)
        callbacks.native_drag = [this, id](NativeDragEvent event) {
            if (auto* w = find_webview(id))
                record_native_drag(id, w->desktop->native_files, shared_->post, std::move(event));
        };
    callbacks.window_event = [this](WindowEvent event) { handle(LoopEvent{event}); };
    callbacks.navigation = [this, id](std::string_view address) {
        return allow_navigation(id, address);
    };
    // The answer is dropped. Without a navigation rule, the call is made for its side effect of
    // handing an allowed link to the browser, as no second page is opened here.
    callbacks.new_window = [this, id](std::string_view address) { allow_navigation(id, address); };
    w.native = layer_.create(id, config, attributes, std::move(callbacks));
    // The window can be found by id only from here on, so callbacks that look it up during
    // create() get null. The instance lives on the heap, so moving its pointer into the map leaves
    // w valid for the return.
    webviews_.emplace(id, std::move(instance));
    return w;
}

void ShellApp::remove_webview(WindowId id) {
    auto it = webviews_.find(id);
    if (it == webviews_.end()) return;
    // Ownership is taken out of the map before anything is destroyed. Callbacks that fire during
    // the teardown then look the id up and find no window, instead of one that is half destroyed.
    auto instance = std::move(it->second);
    webviews_.erase(it);
    navigation_rules_.erase(id);
    // An empty deadline cancels the window's timer, so no Poll is posted for a window that no
    // longer exists.
    if (shared_->schedule_poll) shared_->schedule_poll(id, std::nullopt);
    instance.reset();
}

void ShellApp::exit_if_last() {
    if (exit_on_last_window_close_ && webviews_.empty()) {
        control_flow_ = ControlFlow::Exit;
        exit_code_ = 0;
    }
}

void ShellApp::handle_close_requested(WindowId id) {
    auto* w = find_webview(id);
    if (!w) return;
    // With a handler set, its answer decides: false stops the request here and leaves the window
    // as it is. Without one, the request goes straight on to the configured behaviour.
    if (auto& handler = w->desktop->close_request_handler_; handler && !handler()) return;
    if (w->desktop->close_behaviour == CloseBehaviour::Close) {
        remove_webview(id);
        exit_if_last();
    } else {
        // The window is hidden but stays in the map with its interface alive, so it still counts
        // as open and exit_if_last is not asked.
        w->native.window->set_visible(false);
    }
}

// This is the unconditional close: unlike handle_close_requested, it asks no handler and ignores
// the close behaviour.
void ShellApp::handle_close_window(WindowId id) {
    if (!webviews_.contains(id)) return;
    remove_webview(id);
    exit_if_last();
}

void ShellApp::handle_new_window() {
    // The list is taken whole before any window is made, so a request added meanwhile lands in the
    // emptied list and cannot disturb the loop. One event serves all waiting requests: with two
    // queued, the first NewWindow opens both and the second finds none.
    auto requests = std::move(shared_->pending_windows);
    shared_->pending_windows.clear();
    for (auto& request : requests) {
        // Read before the config is moved into make_window, after which it could no longer be
        // asked.
        const bool visible = request.config.window().visible;
        auto& w = make_window(std::move(request.dom), std::move(request.config), visible);
        request.reply.send(w.desktop);
        // The interface's tasks can start before its page is ready. This poll runs them but
        // renders nothing, since the root is not built until the page initialises.
        shared_->post(ev::Poll{w.id});
    }
}

void ShellApp::handle_menu_event(const std::string& id) {
    if (id == "dravik-toggle-dev-tools") {
        devtools_shown_ = !devtools_shown_;
        if (devtools_shown_)
            for (auto& [wid, w] : webviews_)
                w->native.view->open_devtools();
    } else if (id == "dravik-float-top") {
        for (auto& [wid, w] : webviews_)
            w->native.window->set_always_on_top(all_on_top_);
        all_on_top_ = !all_on_top_;
    }
}

// Only a left click acts, and only when the config allows it. Other tray events end here, having
// already been passed to the registered handlers by handle().
void ShellApp::handle_tray_icon_event(const ev::TrayIconEvent& event) {
    if (event.kind != ev::TrayIconEvent::Kind::Click || event.button != MouseButton::Left) return;
    if (!show_windows_on_tray_click_) return;
    for (auto& [id, w] : webviews_)
        w->native.window->present();
}

// ---------------------------------------------------------------------------------------------
// Links and navigation

void ShellApp::open_in_browser(const Json& params) {
    // The params are JSON from the page and can have any shape. Anything other than an object with
    // a string under "href" is ignored without a log line.
    if (!params.is_object()) return;
    auto href = params.find("href");
    if (href == params.end() || !href->is_string()) return;
    const auto& address = href->get_ref<const std::string&>();
    if (!browser_link_allowed(address)) {
        app_log().warn("refused to open a link that is not http, https or mailto: {}",
                       log::escape_control(address));
        return;
    }
    if (auto opened = shared_->open_in_browser(address); !opened)
        app_log().error("Failed to open URL: {}", opened.error());
}

bool ShellApp::allow_navigation(WindowId id, std::string_view address) {
    // A rule set for the window has the final say: its answer is returned as it is, and the
    // browser hand-over below is skipped.
    if (auto rule = navigation_rules_.find(id); rule != navigation_rules_.end() && rule->second)
        return rule->second(address);
    // A page navigated away would lose the interface; links leave for the browser instead.
    if (browser_link_allowed(address)) {
        open_in_browser(Json{{"href", std::string(address)}});
        return false;
    }
    webview_log().warn("refused a navigation of the page to {}", log::escape_control(address));
    return false;
}

// ---------------------------------------------------------------------------------------------
// The scheme

void ShellApp::serve(WindowId id, const Request& request, Responder responder) {
    auto* w = find_webview(id);
    if (!w) return;  // the responder answers 500 as it goes
    // The router only asks whether a handler of that name is registered; the handler itself is
    // fetched again in its own case below.
    const auto route = route_request(request.path, [&](std::string_view name) {
        return w->desktop->asset_handler(name) != nullptr;
    });
    switch (route.kind) {
        case Route::Kind::Index: {
            // A copy is filled for each request because the edit socket can restart on another
            // address with another key. Storing them in the window's page settings would serve
            // stale values after a restart.
            IndexParams params = w->page;
            params.edits_url = w->edits->edits_url();
            params.server_key = w->edits->server_key_text();
            const std::string page = compose_index(params, embedded_page_scripts());
            Response response;
            response.headers = {{"Content-Type", "text/html"},
                                {"Access-Control-Allow-Origin", "*"}};
            response.body.assign(page.begin(), page.end());
            send_page_response(responder, std::move(response));
            return;
        }
        case Route::Kind::Events:
            return handle_sync_event_request(*w, request, std::move(responder));
        case Route::Kind::FileDialog:
            // Without a chooser the case breaks out to the 404 at the end. The responder has not
            // been moved yet at that point, so it can still answer.
            if (shared_->file_chooser)
                return handle_file_dialog_route(*w, *shared_->file_chooser, request,
                                                std::move(responder));
            break;
        case Route::Kind::Handler:
            if (const auto* handler = w->desktop->asset_handler(route.handler)) {
                const ProtocolHandler copy = *handler;  // it may remove itself
                copy(request, std::move(responder));
                return;
            }
            break;
        case Route::Kind::File:
            send_page_response(responder, serve_asset_file(request.path, shared_->assets_folder));
            return;
    }
    send_page_response(responder, Response::text(404, "Not Found"));
}

// ---------------------------------------------------------------------------------------------
// The edits pump

void ShellApp::poll_vdom(WindowId id) {
    auto* w = find_webview(id);
    if (!w) return;
    // Cleared before any work, so a wake that comes during the tasks or the render below posts a
    // fresh Poll. Clearing it at the end would swallow that wake and leave its change undrawn.
    w->poll_posted->store(false);
    auto& queue = *w->edits;
    if (queue.take_socket_restart()) {
        // The listener moved: the page connects to its new address with its new key.
        w->native.view->run_script("window.pageBridge.connectEdits(" +
                                       script_string(queue.edits_url()) + ", " +
                                       script_string(queue.server_key_text()) + ");",
                                   [](kv::Result<Json>) {});
    }
    // While the page is being recovered, tasks still run and renders still happen, but scripts are
    // held and edits go nowhere.
    const bool recovering = w->desktop->recovering_since_.has_value();
    const bool in_flight = queue.awaiting(w->wake);
    if (queue.scripts_running()) return;
    // Scripts handed over since the last render run now, before the next render changes the
    // page; the page holds them until the batch on its way is applied.
    if (!recovering && queue.run_scripts(*w->native.view, w->wake)) return;
    // The next render waits for the page.
    if (in_flight) return;

    w->dom->run_tasks();
    // Before the first full build there is no tree on the page for a set of changes to apply to,
    // so rendering waits even when one is pending.
    if (root_built(*w->dom) && w->dom->has_pending_render()) {
        if (recovering) {
            // No page is there to receive these edits. They can be thrown away because reattach
            // sends the whole tree afresh, while rendering still lets components react to the time
            // without a page.
            dravik::DiscardSink nowhere;
            w->dom->render_immediate(nowhere);
        } else {
            w->dom->render_immediate(queue.writer());
            if (!queue.writer().empty()) {
                queue.send_edits();
                // The tasks' and effects' scripts follow the batch at once.
                queue.run_scripts(*w->native.view, w->wake);
                // The page's acknowledgement brings the window back.
                queue.awaiting(w->wake);
            }
        }
    }
    // Scripts from effects with nothing in flight: come back for them.
    if (queue.has_scripts() && !recovering) w->wake();
    // Tells the loop when the interface next needs a poll for its own timers. The early returns
    // above leave the earlier timer in place and count on a wake to come back here.
    if (shared_->schedule_poll) shared_->schedule_poll(id, w->dom->next_deadline());
}

void ShellApp::handle_initialize(WindowId id) {
    auto* w = find_webview(id);
    if (!w) return;
    // A page that initialises during recovery gets the existing tree with its component state
    // kept. Any other initialise, such as a plain reload, rebuilds through the branch below.
    if (w->desktop->recovering_since_) {
        reattach(*w);
    } else {
        // A full rebuild, reset first; it supersedes whatever waited for an earlier page.
        w->edits->supersede();
        w->dom->rebuild(w->edits->writer());
        w->edits->send_edits();
        // Used once and then cleared. If the window is hidden later and its page initialises
        // again, the window stays hidden.
        if (w->visible_on_initialize) {
            w->native.window->set_visible(*w->visible_on_initialize);
            w->visible_on_initialize.reset();
        }
    }
    // The event is posted without asking whether one is already queued, so a poll surely follows.
    // Setting the flag makes wakes that come before it share this one.
    w->poll_posted->store(true);
    shared_->post(ev::Poll{id});
}

void ShellApp::recover_webview(WindowId id) {
    auto* w = find_webview(id);
    if (!w) return;
    const std::string title = w->native.window->title();
    if (!w->desktop->uses_page_generation_)
        webview_log().warn(
            "webview recovery: '{}' root never called use_page_generation(); its page JS won't "
            "re-run",
            title);
    w->edits->renew();
    w->edits->drop_scripts("the page went away");
    // An unbuilt root has nothing to keep, so its reloaded page takes the ordinary first build. If
    // the process dies again before the page is back, the first start time stays and the logged
    // duration covers the whole outage.
    if (root_built(*w->dom) && !w->desktop->recovering_since_) {
        w->desktop->recovering_since_ = std::chrono::steady_clock::now();
        // A root that asks whether the page is recovering renders for the page-less time now.
        w->dom->mark_dirty(w->dom->root_scope());
    }
    webview_log().info("webview recovery: '{}' web content process died, reloading", title);
    if (auto loaded = w->native.view->load_start_page(); !loaded)
        webview_log().error("webview recovery: '{}' reload failed: {}", title, loaded.error());
    w->poll_posted->store(true);
    shared_->post(ev::Poll{id});
}

void ShellApp::reattach(WebviewInstance& w) {
    const std::string title = w.native.window->title();
    // Copied first, since the next line clears it. The recovery state and the generation must both
    // change before the renders below, because components read them: a reader that saw 0 before
    // the crash now sees 1.
    const auto since = *w.desktop->recovering_since_;
    w.desktop->recovering_since_.reset();
    ++w.desktop->page_generation_;
    // Queries of the page that died end now; ids start again at 0 for the new one.
    w.desktop->queries_->clear(w.desktop->page_generation_);
    // Scripts handed over while no page was there were meant for the one that died.
    w.edits->drop_scripts("the page went away");
    // The tree as it stands, under its ids, reset first; then the root and every component that
    // read the generation render again and see the new one, so they put their page scripts back.
    w.edits->supersede();
    w.dom->rebuild(w.edits->writer());
    w.dom->mark_dirty(w.dom->root_scope());
    w.dom->mark_page_generation_readers_dirty();
    // These edits are appended to the same writer as the rebuild, so the page receives the tree
    // and the refreshed components in a single send.
    w.dom->render_immediate(w.edits->writer());
    w.edits->send_edits();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - since)
                        .count();
    webview_log().info(
        "webview recovery: '{}' re-attached {} ms after the crash (page generation {})", title, ms,
        w.desktop->page_generation_);
}

// ---------------------------------------------------------------------------------------------
// The service

DesktopService::DesktopService(std::shared_ptr<ShellShared> shared, WindowId window,
                               CloseBehaviour behaviour)
    : close_behaviour(behaviour), shared_(std::move(shared)), window_(window) {}

std::string DesktopService::title() const {
    // The service can outlive its window, so this and the methods below test the back pointer
    // first. Without a window, getters return an empty value and setters do nothing.
    return instance_ ? instance_->native.window->title() : std::string();
}

bool DesktopService::visible() const {
    return instance_ && instance_->native.window->visible();
}

void DesktopService::set_visible(bool visible) {
    if (instance_) instance_->native.window->set_visible(visible);
}

NativeWindow* DesktopService::native_window() const {
    return instance_ ? instance_->native.window.get() : nullptr;
}

void DesktopService::set_page_background(Rgba colour) {
    if (instance_) instance_->native.view->set_background(colour);
}

void DesktopService::focus() {
    if (instance_) instance_->native.window->present();
}

// Goes the polite way: the close handler may refuse, and the window may only be hidden. close()
// below skips both. Each one posts an event, so the window is not destroyed underneath the
// component that called it.
void DesktopService::request_close() {
    shared_->post(ev::RequestClose{window_});
}

void DesktopService::close() {
    shared_->post(ev::CloseWindow{window_});
}

void DesktopService::set_close_request_handler(std::function<bool()> handler) {
    close_request_handler_ = std::move(handler);
}

void DesktopService::run_script(std::string body, std::function<void(kv::Result<Json>)> done) {
    // With the window gone, the callback is run at once, before this returns, with an error.
    // Otherwise the script is only queued here and runs from a later poll, so its result comes
    // after the return.
    if (!instance_) {
        if (done) done(kv::Err{std::string("the window is gone")});
        return;
    }
    instance_->edits->hand_over(PageScript{std::move(body), std::move(done)});
    instance_->wake();
}

std::uint64_t DesktopService::register_asset_handler(std::string name, ProtocolHandler handler) {
    // A name belongs to one handler at a time. Registering "img" twice replaces the first and
    // gives out a new id, so a late removal with the old id erases nothing and leaves the new
    // handler alone.
    for (auto it = asset_handlers_.begin(); it != asset_handlers_.end(); ++it) {
        if (it->second.name == name) {
            asset_handlers_.erase(it);
            break;
        }
    }
    const auto id = next_asset_handler_++;
    asset_handlers_.emplace(id, NamedHandler{std::move(name), std::move(handler)});
    return id;
}

void DesktopService::remove_asset_handler(std::uint64_t id) {
    asset_handlers_.erase(id);
}

// The pointer refers into the map and is good only until that handler is removed or replaced,
// which is why serve() copies the handler before calling it.
const ProtocolHandler* DesktopService::asset_handler(std::string_view name) const {
    for (const auto& [id, entry] : asset_handlers_)
        if (entry.name == name) return &entry.handler;
    return nullptr;
}

std::shared_ptr<DesktopService> desktop_service() {
    auto service = dravik::try_consume_context<std::shared_ptr<DesktopService>>();
    // Null when no service was provided to the calling component, so callers must test the result.
    return service ? *service : nullptr;
}

std::uint32_t use_page_generation() {
    auto service = desktop_service();
    if (!service) return 0;
    // Records that something in this window reads the generation, which keeps recover_webview from
    // warning about it. Without a service the answer is a constant 0.
    service->uses_page_generation_ = true;
    return service->page_generation_;
}

// ---------------------------------------------------------------------------------------------
// The document

dravik::Eval ShellDocument::evaluate(std::string script) {
    auto service = service_.lock();
    log::ensure(service != nullptr, "Window to exist when document is alive");
    PageQuery query = new_query(std::move(script), service);
    // The id is read before the query is moved into the evaluator on the next line; afterwards the
    // query no longer holds it reliably.
    const std::uint64_t id = query.id();
    auto evaluator = std::make_shared<QueryEvaluator>(std::move(query));
    // The evaluator lives as long as the query's slot, whoever holds the handle.
    service->queries()->set_owner(id, evaluator);
    return dravik::Eval(evaluator);
}

void ShellDocument::set_title(std::string title) {
    // Unlike evaluate(), this accepts a missing service or window and simply drops the title.
    auto service = service_.lock();
    if (service && service->instance_) service->instance_->native.window->set_title(title);
}

}  // namespace kv::shell
