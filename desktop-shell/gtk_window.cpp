/*
 * Builds the GTK window that hosts a WebKit web view and joins the two to the shell.
 * GtkWindowLayer::create makes one shared WindowState, hands a counted reference to it to the
 * signal handlers, menu items and the shell's own scheme, and returns a window object and a page
 * object that borrow the widgets. Page requests, messages, navigations, file drags and window
 * changes arrive in static handlers, which turn them into the shell's own types and pass them to
 * the callbacks in that state; menu choices are posted as shell events. Once the state's alive
 * flag falls, those callbacks are no longer called, even if GTK or WebKit still emits signals.
 * Order matters in create: schemes, scripts and the policy handler must be in place before the
 * start page loads.
 */
#include "desktop-shell/gtk_window.hpp"

#include <libsoup/soup.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <utility>

#include "desktop-shell/gl_renderer.hpp"
#include "desktop-shell/protocol.hpp"
#include "desktop-shell/window_size.hpp"
#include "log/log.hpp"
#include "util/start_marks.hpp"

namespace kv::shell {

namespace {

// What the signal handlers of one window reach; alive until the shell lets the window go.
struct WindowState {
    WindowId id = 0;
    // Each callback may be empty, so handlers test the one they need, together with alive, before
    // calling it.
    WindowCallbacks callbacks;
    std::function<bool(ShellEvent)> post;
    // Borrowed, like page below: the caller of create owns both objects, and the released hook
    // sets both pointers to null when either object goes.
    GtkNativeWindow* window = nullptr;
    GtkPageView* page = nullptr;
    // Cleared by the released hook, by on_destroy, or when the window drops its attached data,
    // whichever comes first. It is not set again.
    bool alive = true;
    // Follows the window manager's reports in on_window_state, so the menu's toggle is right even
    // when full screen was entered or left by other means.
    bool fullscreen = false;
    int width = 0, height = 0;  // the web view's last size in physical pixels
    // A drag of files from another program: taken from WebKit, reported to the shell.
    struct Drag {
        GdkDragContext* context = nullptr;  // the drag being taken, none otherwise
        // Set once the paths have arrived and Enter has been reported; Over events are held back
        // until then.
        bool entered = false;
        // Tells on_drag_data_received that the data it gets belongs to a drop and not to the first
        // motion.
        bool dropping = false;
        // A leave has been seen and is not yet reported; a motion or a drop before the idle
        // callback runs takes it back.
        bool leaving = false;
        std::int32_t x = 0, y = 0;
        guint time = 0;
    } drag;
};
using StateRef = std::shared_ptr<WindowState>;

// Makes a heap copy of the shared pointer, so that a C callback's user data counts as an owner.
// Each call needs exactly one release, which is why it is passed along with a destroy notifier.
StateRef* hold(const StateRef& state) {
    return new StateRef(state);
}
void release(gpointer data) {
    delete static_cast<StateRef*>(data);
}
WindowState& state_of(gpointer data) {
    return **static_cast<StateRef*>(data);
}

// ---- Files dragged from other programs

GdkAtom uri_list() {
    // Atoms are interned, so the same name gives the same pointer and targets can be compared
    // without comparing strings.
    static GdkAtom atom = gdk_atom_intern_static_string("text/uri-list");
    return atom;
}

// A drag from another program that carries files; in-page drags stay WebKit's.
bool foreign_file_drag(GdkDragContext* context) {
    // GTK knows a source widget just for drags begun in this process, so a non-null one means the
    // drag is the page's own.
    if (gtk_drag_get_source_widget(context) != nullptr) return false;
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
    return false;
}

// Widget coordinates in physical pixels: the page divides by its devicePixelRatio.
std::pair<std::int32_t, std::int32_t> physical(GtkWidget* widget, gint x, gint y) {
    const gint scale = gtk_widget_get_scale_factor(widget);
    return {x * scale, y * scale};
}

void report_drag(WindowState& state, NativeDragEvent event) {
    if (state.alive && state.callbacks.native_drag) state.callbacks.native_drag(std::move(event));
}

// Runs before WebKit's own handler for the signal. FALSE lets WebKit see the motion; TRUE claims
// the drag, so WebKit does not treat the files as something to open or insert.
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                        gpointer data) {
    auto& state = state_of(data);
    if (!state.callbacks.native_drag || !foreign_file_drag(context)) return FALSE;
    auto [px, py] = physical(widget, x, y);
    auto& drag = state.drag;
    // A new context means a new drag, so the whole record is replaced and nothing of an earlier
    // drag can leak into this one. The context is kept for comparison and is not dereferenced
    // through the record.
    if (drag.context != context) {
        // The first motion is the enter: the paths come with the drag's data.
        drag = WindowState::Drag{.context = context, .x = px, .y = py, .time = time};
        // The answer comes through the drag-data-received signal. Until on_drag_data_received has
        // handled it, motions update the position but report nothing.
        gtk_drag_get_data(widget, context, uri_list(), time);
    } else if (drag.entered) {
        report_drag(state, {NativeDragEvent::Kind::Over, px, py, {}});
    }
    // A motion after a leave proves that the drag is still here, so the waiting idle callback will
    // find nothing to report.
    drag.leaving = false;
    drag.x = px;
    drag.y = py;
    // The source must be given a status for each motion; the copy action tells it that a drop here
    // would be accepted.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    auto& state = state_of(data);
    if (state.drag.context != context) return;
    // Stops the emission before WebKit's handler, which was not shown this drag's motions either.
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK sends a leave before every drop: it counts only when no drop follows it at once.
    state.drag.leaving = true;
    // Puts the decision off to the main loop. If on_drag_drop follows at once it clears leaving,
    // and the callback does nothing; otherwise Leave is reported. The callback holds its own
    // reference to the state, since the window may be gone by the time it runs.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto& state = state_of(p);
            if (state.drag.leaving) {
                // The record is cleared before the report, so a callback that causes another drag
                // signal finds no drag in progress.
                state.drag = {};
                report_drag(state, {NativeDragEvent::Kind::Leave, 0, 0, {}});
            }
            return G_SOURCE_REMOVE;
        },
        hold(std::static_pointer_cast<WindowState>(*static_cast<StateRef*>(data))), release);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                      gpointer data) {
    auto& state = state_of(data);
    if (state.drag.context != context) return FALSE;
    auto [px, py] = physical(widget, x, y);
    // Cancels the leave that came just before, so the page gets a Drop and not a Leave followed by
    // a Drop.
    state.drag.leaving = false;
    state.drag.dropping = true;
    state.drag.x = px;
    state.drag.y = py;
    // Asks for the data again, as the paths from the enter are not kept in the record. The Drop
    // event is sent when this answer arrives.
    gtk_drag_get_data(widget, context, uri_list(), time);
    return TRUE;
}

// Receives the paths for both requests. With dropping set the data completes the drop; without it,
// the first arrival becomes Enter and a later one is ignored. Data for another context is left to
// WebKit.
void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto& state = state_of(data);
    if (state.drag.context != context) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::filesystem::path> paths;
    // Null when the selection holds no URI list. The paths then stay empty, but the event is still
    // reported, so the shell's view of the drag stays in step.
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
        for (gchar** u = uris; *u; ++u)
            if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
                paths.emplace_back(file);
                g_free(file);
            }  // not a local file: skipped
        g_strfreev(uris);
    }
    auto& drag = state.drag;
    if (drag.dropping) {
        // The event copies the position before the next line wipes the record, and the callback
        // runs last, when the drag is already over for both this code and the source.
        const NativeDragEvent drop{NativeDragEvent::Kind::Drop, drag.x, drag.y, std::move(paths)};
        drag = {};
        // Ends the drag at the source: success is TRUE, and delete is FALSE because the files were
        // copied, so the source must keep them.
        gtk_drag_finish(context, TRUE, FALSE, time);
        report_drag(state, drop);
    } else if (!drag.entered) {
        // The position reported is that of the latest motion, which may be newer than the one that
        // asked for the data.
        drag.entered = true;
        report_drag(state, {NativeDragEvent::Kind::Enter, drag.x, drag.y, std::move(paths)});
    }
}

// ---- The scheme

void finish_request(WebKitURISchemeRequest* request, Response response) {
    // Copies the body, because WebKit reads the stream after this function has returned and the
    // response is gone.
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    webkit_uri_scheme_response_set_status(answer, response.status, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
        // WebKit takes the content type through a setter of its own, so the header is given there
        // as well as in the list. Header names are compared without regard to case, as HTTP
        // requires.
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(answer, value.c_str());
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    // Takes ownership of the headers, which is why they are not freed below with the other
    // objects.
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Serves the shell's own scheme. The request is copied into plain types and handed to the serve
// callback together with a Responder, which may answer after this handler has returned.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto& state = state_of(data);
    Request r;
    if (const char* method = webkit_uri_scheme_request_get_http_method(request)) r.method = method;
    r.uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // An address without a path counts as the root, so both forms reach the index page.
    r.path = path && *path ? path : "/";
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter it;
        soup_message_headers_iter_init(&it, headers);
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&it, &name, &value))
            r.headers.emplace_back(name, value);
    }
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
        std::uint8_t chunk[16384];
        gsize read = 0;
        // read_all fills the chunk unless the stream ends, so a short read marks the end. A body
        // of 20000 bytes comes as 16384 and then 3616, which breaks the loop; one of exactly 16384
        // ends with a second read of 0.
        while (g_input_stream_read_all(body, chunk, sizeof chunk, &read, nullptr, nullptr) &&
               read > 0) {
            r.body.insert(r.body.end(), chunk, chunk + read);
            if (read < sizeof chunk) break;
        }
        g_object_unref(body);
    }
    const bool index = r.path == "/";
    mark_start(index ? "index asked" : "assets asked");
    // Keeps the request alive until the responder has answered; the matching unref is in the
    // responder, after the answer has been handed over.
    g_object_ref(request);
    Responder responder([request, index](Response response) {
        finish_request(request, std::move(response));
        g_object_unref(request);
        if (index)
            mark_start("index sent");
        else
            mark_start_again("assets sent");
    });
    // A window that is being let go still answers, so that WebKit's request does not hang.
    if (!state.alive || !state.callbacks.serve) {
        responder.respond(Response::text(404, "Not Found"));
        return;
    }
    state.callbacks.serve(r, std::move(responder));
}

// Serves the schemes the program adds. Its user data is a handler and not a WindowState, so it
// does not look at alive. The request it passes on carries the method, the address and the path,
// without headers or body.
void on_extra_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto& handler = *static_cast<ProtocolHandler*>(data);
    Request r;
    if (const char* method = webkit_uri_scheme_request_get_http_method(request)) r.method = method;
    r.uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    r.path = path && *path ? path : "/";
    g_object_ref(request);
    handler(r, Responder([request](Response response) {
                finish_request(request, std::move(response));
                g_object_unref(request);
            }));
}

// ---- Page traffic

void on_ipc(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto& state = state_of(data);
    if (!state.alive || !state.callbacks.ipc) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The bridge script turns each message into a string, so a value of another type did not come
    // through window.ipc and is dropped.
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string message(text);
    g_free(text);
    // Shared by all windows of the process: the start mark is set for the first message that
    // contains the quoted word, and later messages skip the search.
    static bool initialised = false;
    if (!initialised && message.find("\"initialize\"") != std::string::npos) {
        initialised = true;
        mark_start("page initialised");
    }
    state.callbacks.ipc(std::move(message));
}

// Returning FALSE leaves a decision to WebKit, as is done for responses. For navigations and new
// windows the decision is made here and TRUE is returned.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto& state = state_of(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string address = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // The web view does not open windows itself. The address goes to the shell, which decides
        // what to do with it.
        webkit_policy_decision_ignore(decision);
        if (state.alive && state.callbacks.new_window) state.callbacks.new_window(address);
        return TRUE;
    }
    // The shell's own loads of the start address always pass; a reload or a navigation that
    // the page starts does not.
    if (state.page && state.page->own_load_pending && address == kStartAddress) {
        state.page->own_load_pending = false;
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Without a live window or a callback the answer is no, so a page cannot navigate unless the
    // shell has agreed.
    const bool allowed =
        state.alive && state.callbacks.navigation && state.callbacks.navigation(address);
    if (allowed)
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto& state = state_of(data);
    if (state.alive && state.callbacks.crashed) state.callbacks.crashed();
}

// ---- The window

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto& state = state_of(data);
    // Closing is a request. The shell lets go of the native window if it agrees, and the
    // destructor then destroys the widget.
    if (state.alive && state.callbacks.window_event)
        state.callbacks.window_event(WindowEvent{state.id, WindowEvent::Kind::CloseRequested});
    return TRUE;  // the shell decides
}

void on_destroy(GtkWidget*, gpointer data) {
    auto& state = state_of(data);
    // When the shell itself let the window go, alive is already false and no event is sent.
    // Destroyed is thus reported just for windows that end by other means, and at most once.
    if (!state.alive) return;
    state.alive = false;
    if (state.callbacks.window_event)
        state.callbacks.window_event(WindowEvent{state.id, WindowEvent::Kind::Destroyed});
}

// The inner size is the web view's: the menu bar above it is not the page's.
void on_view_allocated(GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
    auto& state = state_of(data);
    const int scale = gtk_widget_get_scale_factor(widget);
    const int width = allocation->width * scale, height = allocation->height * scale;
    // GTK allocates again for many reasons, such as a menu bar redraw, without a change of size;
    // comparing in physical pixels drops those repeats. A view of 800 x 600 at scale 2 is kept and
    // reported as 1600 x 1200, and a change of scale alone also counts as a resize.
    if (width == state.width && height == state.height) return;
    state.width = width;
    state.height = height;
    if (state.alive && state.callbacks.window_event) {
        WindowEvent e{state.id, WindowEvent::Kind::Resized};
        e.width = width;
        e.height = height;
        state.callbacks.window_event(e);
    }
}

// Connected to both focus signals; the event's own field tells which one it is. FALSE lets GTK go
// on with its own focus handling.
gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
    auto& state = state_of(data);
    if (state.alive && state.callbacks.window_event) {
        WindowEvent e{state.id, WindowEvent::Kind::Focused};
        e.focused = event->in != 0;
        state.callbacks.window_event(e);
    }
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    state_of(data).fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
}

// ---- Menus

std::string mnemonic(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '_')
            out += "__";
        else if (c == '&')
            out += '_';
        else
            out += c;
    }
    return out;
}

using MenuAction = std::function<void()>;

void on_menu_activate(GtkMenuItem*, gpointer data) {
    (*static_cast<MenuAction*>(data))();
}
// Runs when the signal connection is dropped, which happens at the latest when the item is
// destroyed, so the action lives as long as it can be called.
void delete_action(gpointer data, GClosure*) {
    delete static_cast<MenuAction*>(data);
}

// Returns the item so that the caller can adjust it; the menu owns it.
GtkWidget* add_item(GtkWidget* menu, std::string_view text, MenuAction action) {
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(mnemonic(text).c_str());
    g_signal_connect_data(item, "activate", G_CALLBACK(on_menu_activate),
                          new MenuAction(std::move(action)), delete_action, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

GtkWidget* add_submenu(GtkWidget* bar, std::string_view title) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(mnemonic(title).c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    return menu;
}

// The shell's own menus: what GTK can do of a window and of editing.
GtkWidget* default_menu_bar(const StateRef& state, GtkWidget* window, WebKitWebView* view) {
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* w = add_submenu(bar, "Window");
    // The actions hold the state by shared pointer but the window by plain pointer. That suffices
    // because the items sit inside that window and go with it.
    add_item(w, "Toggle Full Screen", [state, window] {
        if (state->fullscreen)
            gtk_window_unfullscreen(GTK_WINDOW(window));
        else
            gtk_window_fullscreen(GTK_WINDOW(window));
    });
    gtk_menu_shell_append(GTK_MENU_SHELL(w), gtk_separator_menu_item_new());
    add_item(w, "&Hide", [window] { gtk_widget_hide(window); });
    add_item(w, "Ma&ximize", [window] { gtk_window_maximize(GTK_WINDOW(window)); });
    add_item(w, "&Minimize", [window] { gtk_window_iconify(GTK_WINDOW(window)); });
    // Closing and exiting are posted as shell events and not done here, so the shell's own
    // shutdown order applies.
    add_item(w, "Close", [state] { state->post(ev::RequestClose{state->id}); });
    gtk_menu_shell_append(GTK_MENU_SHELL(w), gtk_separator_menu_item_new());
    add_item(w, "&Exit", [state] { state->post(ev::Shutdown{}); });
    GtkWidget* e = add_submenu(bar, "Edit");
    // The name is captured as a pointer, which must outlive the menu; the command macros are
    // string literals and do.
    auto command = [view](const char* name) {
        return [view, name] { webkit_web_view_execute_editing_command(view, name); };
    };
    add_item(e, "Undo", command(WEBKIT_EDITING_COMMAND_UNDO));
    add_item(e, "Redo", command(WEBKIT_EDITING_COMMAND_REDO));
    gtk_menu_shell_append(GTK_MENU_SHELL(e), gtk_separator_menu_item_new());
    add_item(e, "Cu&t", command(WEBKIT_EDITING_COMMAND_CUT));
    add_item(e, "&Copy", command(WEBKIT_EDITING_COMMAND_COPY));
    add_item(e, "&Paste", command(WEBKIT_EDITING_COMMAND_PASTE));
    gtk_menu_shell_append(GTK_MENU_SHELL(e), gtk_separator_menu_item_new());
    add_item(e, "Select &All", command(WEBKIT_EDITING_COMMAND_SELECT_ALL));
    return bar;
}

// The items show their shortcuts but bind none: the page's key listener carries every key, so
// a key never acts twice (once here and once in the page).
GtkWidget* program_menu_bar(const StateRef& state, GtkWidget*, const MenuBar& model) {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& submenu : model.submenus) {
        GtkWidget* menu = add_submenu(bar, submenu.title);
        for (const auto& entry : submenu.items) {
            if (entry.kind == MenuItem::Kind::Separator) {
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
                continue;
            }
            GtkWidget* item = add_item(menu, entry.text,
                                       [state, id = entry.id] { state->post(ev::MenuEvent{id}); });
            // A disabled entry is shown grey and cannot be activated, so its event is not posted.
            gtk_widget_set_sensitive(item, entry.enabled);
            guint key = 0;
            GdkModifierType modifiers{};
            if (!entry.accelerator.empty())
                gtk_accelerator_parse(entry.accelerator.c_str(), &key, &modifiers);
            GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
            // An accelerator that cannot be parsed leaves key at 0, and the item then shows no
            // shortcut but still works.
            if (key != 0 && GTK_IS_ACCEL_LABEL(label))
                gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, modifiers);
        }
    }
    return bar;
}

GdkPixbuf* pixbuf_of(const WindowIcon& icon) {
    // The data must be exactly four bytes per pixel with no padding between rows, or the pixbuf
    // would read past its end: 460 x 460 needs 846400 bytes. The cast widens the product before it
    // can overflow an int.
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
        return nullptr;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                  icon.height, icon.width * 4);
    // The pixbuf holds its own reference to the bytes, which are a copy of the icon's, so neither
    // this reference nor the icon has to stay.
    g_bytes_unref(bytes);
    return pixbuf;
}

// Gives the page window.ipc.postMessage on top of WebKit's message handler. String() makes sure
// that on_ipc gets a string whatever the page passes, and freezing keeps page scripts from
// replacing the function.
constexpr const char* kIpcBridge =
    "window.ipc = Object.freeze({ postMessage: (text) => "
    "window.webkit.messageHandlers.ipc.postMessage(String(text)) });";

constexpr const char* kContextMenuBlocker =
    "if (document.addEventListener) {\n"
    "  document.addEventListener('contextmenu', (e) => e.preventDefault(), false);\n"
    "} else {\n"
    "  document.oncontextmenu = () => { window.event.returnValue = false; };\n"
    "}";

// Adds a script that runs at document start, before the page's own scripts, so they can rely on
// it. It runs in the top frame alone; frames inside the page do not get it.
void add_user_script(WebKitUserContentManager* manager, const char* source) {
    WebKitUserScript* script =
        webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

GtkNativeWindow::~GtkNativeWindow() {
    // Must come before the widget is destroyed: it clears alive, so the destroy signal raised by
    // the next line does not report a window the shell has just let go.
    if (released) released();
    gtk_widget_destroy(window_);
}

std::string GtkNativeWindow::title() const {
    const char* t = gtk_window_get_title(GTK_WINDOW(window_));
    return t ? t : "";
}

void GtkNativeWindow::set_title(const std::string& title) {
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}

bool GtkNativeWindow::visible() const {
    return gtk_widget_get_visible(window_);
}

void GtkNativeWindow::set_visible(bool visible) {
    if (visible)
        gtk_widget_show(window_);
    else
        gtk_widget_hide(window_);
}

void GtkNativeWindow::present() {
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

void GtkNativeWindow::set_always_on_top(bool on_top) {
    gtk_window_set_keep_above(GTK_WINDOW(window_), on_top);
}

// The view is borrowed, as the window's box holds the reference. The cancellable is owned here and
// links pending scripts to the life of this object.
GtkPageView::GtkPageView(WebKitWebView* view) : view_(view), cancellable_(g_cancellable_new()) {}

GtkPageView::~GtkPageView() {
    if (released) released();
    // Scripts still running finish with a cancelled error, and on_script_done then frees their
    // records without calling back. Code waiting for a result must not count on an answer once the
    // page object is gone.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
}

kv::Status<> GtkPageView::load_start_page() {
    // Set before the load starts, since on_decide_policy looks for it when WebKit asks about this
    // navigation.
    own_load_pending = true;
    webkit_web_view_load_uri(view_, std::string(kStartAddress).c_str());
    return kv::ok();
}

namespace {
// The work area of the monitor a new window opens on (the primary one, else the first), in
// logical pixels; empty when the display names none.
Size work_area() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return {};
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // Some displays, Wayland ones among them, name no primary monitor, so the first one stands in.
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return {};
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return Size{area.width, area.height};
}

struct ScriptCall {
    std::function<void(kv::Result<Json>)> done;
};
void on_script_done(GObject* object, GAsyncResult* result, gpointer data) {
    // Takes ownership of the record made in run_script, so every way out of this function frees
    // it.
    std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object),
                                                                            result, &error);
    if (error) {
        // Cancelled: the view is gone, and nobody may be called.
        const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        std::string text = error->message;
        g_error_free(error);
        if (!cancelled && call->done) call->done(kv::Err{std::move(text)});
        return;
    }
    Json json = nullptr;
    // A script that returns nothing gives a JSON null, as does a value that has no JSON form or
    // whose text does not parse. Those cases are successes; just a failed run gives an error.
    if (value && !jsc_value_is_undefined(value)) {
        char* text = jsc_value_to_json(value, 0);
        if (text) {
            // The last argument turns exceptions off, so bad text yields a discarded value and no
            // exception passes through GLib's C frames.
            json = Json::parse(text, nullptr, false);
            if (json.is_discarded()) json = nullptr;
            g_free(text);
        }
    }
    if (value) g_object_unref(value);
    if (call->done) call->done(std::move(json));
}
}  // namespace

void GtkPageView::run_script(std::string body, std::function<void(kv::Result<Json>)> done) {
    // The text runs as the body of an async function, so the script hands its result back with
    // return and may use await. The length of -1 means the text is null-terminated. on_script_done
    // frees the record.
    webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, cancellable_, on_script_done,
                                                   new ScriptCall{std::move(done)});
}

void GtkPageView::open_devtools() {
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    // The inspector is unavailable until this setting is on, and create leaves it off when the
    // context menu is disabled.
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
}

void GtkPageView::set_background(Rgba c) {
    const GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
}

WindowIcon builtin_icon() {
    // A round badge: a dark disc with a light ring and a bright centre, on transparency.
    constexpr int kSize = 460;
    WindowIcon icon{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4, 0)};
    // The centre is 229.5, between pixels 229 and 230, which keeps the even-sized picture
    // symmetrical.
    const double c = (kSize - 1) / 2.0;
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const double r = std::hypot(x - c, y - c);
            std::uint8_t* p = &icon.rgba[(static_cast<std::size_t>(y) * kSize + x) * 4];
            // Pixels outside the disc keep the zeros they were made with, alpha included, and so
            // stay transparent.
            if (r > 226) continue;
            const bool ring = r > 170 && r < 196;
            const bool centre = r < 60;
            // The zones by distance: 30 is in the centre and gets 4F C3 F7, 180 is in the ring and
            // gets E8 EC F0, while 100 and 210 fall on the dark disc and get 1E 27 33.
            p[0] = ring ? 0xE8 : centre ? 0x4F : 0x1E;
            p[1] = ring ? 0xEC : centre ? 0xC3 : 0x27;
            p[2] = ring ? 0xF0 : centre ? 0xF7 : 0x33;
            p[3] = 0xFF;
        }
    }
    return icon;
}

// Picks the folder for the page's stored data: the configured one, else one named after the
// running program under the user's data folder. /usr/bin/viewer with HOME=/home/u gives
// /home/u/.local/share/viewer. An empty variable counts as unset, and with no usable answer create
// leaves the choice to WebKit.
std::optional<std::filesystem::path> web_data_folder(const Config& config) {
    if (config.data_dir) return config.data_dir;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.stem().empty()) return std::nullopt;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
        return std::filesystem::path(data) / exe.stem();
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".local" / "share" / exe.stem();
    return std::nullopt;
}

NativeParts GtkWindowLayer::create(WindowId id, const Config& config,
                                   const WindowAttributes& attributes, WindowCallbacks callbacks) {
    auto state = std::make_shared<WindowState>();
    state->id = id;
    state->callbacks = std::move(callbacks);
    state->post = post_;

    mark_start("window asked");
    // ---- The window
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    log::ensure(window != nullptr, "the window layer could not make a window");
    gtk_window_set_title(GTK_WINDOW(window), attributes.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window), attributes.decorations);
    gtk_window_set_resizable(GTK_WINDOW(window), attributes.resizable);
    gtk_window_set_keep_above(GTK_WINDOW(window), attributes.always_on_top);
    if (attributes.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window);
        // The visual must be set before the window is realized, which happens at the end of
        // create. Without an RGBA visual the window is made all the same, but cannot be
        // see-through.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
            gtk_widget_set_visual(window, visual);
        gtk_widget_set_app_paintable(window, TRUE);
    }
    // The built-in icon stands in when none is given. A given icon of the wrong size yields no
    // pixbuf, and no icon is set.
    if (GdkPixbuf* icon = pixbuf_of(attributes.icon.value_or(builtin_icon()))) {
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }
    auto native_window = std::make_unique<GtkNativeWindow>(window);
    state->window = native_window.get();
    // Run by the destructors of both native objects, as the page gets a copy below. Running it
    // twice changes nothing, so the two may be destroyed in either order.
    native_window->released = [state] {
        state->alive = false;
        state->window = nullptr;
        state->page = nullptr;
    };
    // Called while the window is still empty and unrealized, before any web view exists.
    if (config.on_window_created) config.on_window_created(*native_window);

    // ---- The web view's context, with the shell's scheme and the page's user data
    std::string data_dir;
    std::string cache_dir;
    if (auto folder = web_data_folder(config)) {
        data_dir = folder->string();
        cache_dir = (*folder / "cache").string();
    }
    // The two strings above must outlive this call, as it is given pointers into them. A null
    // folder makes WebKit use its default.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(),
        "base-cache-directory", cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    const std::string scheme(kScheme);
    // Marking the scheme as secure lets its pages use web features that are kept for secure
    // origins; the next line lets the scheme take part in cross-origin requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, hold(state),
                                           release);
    // Starts with the shell's own scheme and grows through both lists, so a clash is found within
    // a list, between the lists, or with the shell. Each scheme can have one handler in a context.
    std::vector<std::string> registered{scheme};
    for (const auto* list : {&config.protocols, &config.asynchronous_protocols}) {
        for (const auto& protocol : *list) {
            for (const auto& taken : registered)
                log::ensure(taken != protocol.scheme, "the web view cannot be made: the scheme \"" +
                                                          protocol.scheme +
                                                          "\" is registered twice");
            registered.push_back(protocol.scheme);
            webkit_web_context_register_uri_scheme(
                context, protocol.scheme.c_str(), on_extra_scheme,
                new ProtocolHandler(protocol.handler),
                [](gpointer p) { delete static_cast<ProtocolHandler*>(p); });
        }
    }

    // ---- The page's bridge and scripts
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered on the next call, so no message can arrive
    // without a listener.
    g_signal_connect_data(
        content, "script-message-received::ipc", G_CALLBACK(on_ipc), hold(state),
        [](gpointer p, GClosure*) { release(p); }, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler(content, "ipc");
    add_user_script(content, kIpcBridge);
    if (config.disable_context_menu) add_user_script(content, kContextMenuBlocker);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    // The view holds its own references to both objects, so the local ones are given back here.
    g_object_unref(content);
    g_object_unref(context);
    mark_start("view made");
    if (!config.disable_context_menu)
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
    // Without a GPU, WebKit's GL painting runs on an emulated one, at several times the cost.
    if (const auto renderer = gl_renderer(); renderer && software_renderer(*renderer)) {
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        static bool told = false;
        if (!std::exchange(told, true))
            log::log_target("dravik_desktop::webview")
                .info("the web view paints on the CPU: the GL renderer \"{}\" is a software one",
                      *renderer);
    }
    // A colour set in the configuration wins over transparency. Channels go from 0..255 to 0..1,
    // so 255 becomes 1.0.
    if (config.background_color) {
        const auto& c = *config.background_color;
        GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
        webkit_web_view_set_background_color(view, &rgba);
    } else if (attributes.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    auto page = std::make_unique<GtkPageView>(view);
    state->page = page.get();
    page->released = native_window->released;
    // Each connection gets its own reference to the state, freed when the connection goes, so a
    // handler cannot run on a freed state.
    auto connect = [&](gpointer instance, const char* signal, GCallback callback) {
        g_signal_connect_data(
            instance, signal, callback, hold(state), [](gpointer p, GClosure*) { release(p); },
            GConnectFlags(0));
    };
    // Must be connected, and state->page set, before the start page loads: the default handling
    // would otherwise decide that navigation and leave the one-time pass unused.
    connect(view, "decide-policy", G_CALLBACK(on_decide_policy));
    connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated));
    // With no interest in drags the handlers are not connected at all, and WebKit deals with
    // dropped files itself.
    if (state->callbacks.native_drag) {
        connect(view, "drag-motion", G_CALLBACK(on_drag_motion));
        connect(view, "drag-leave", G_CALLBACK(on_drag_leave));
        connect(view, "drag-drop", G_CALLBACK(on_drag_drop));
        connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received));
    }
    connect(window, "delete-event", G_CALLBACK(on_delete));
    connect(window, "destroy", G_CALLBACK(on_destroy));
    connect(view, "size-allocate", G_CALLBACK(on_view_allocated));
    connect(window, "focus-in-event", G_CALLBACK(on_focus));
    connect(window, "focus-out-event", G_CALLBACK(on_focus));
    connect(window, "window-state-event", G_CALLBACK(on_window_state));
    // The page loads from here on: its web process starts while the rest of the window is made.
    (void)page->load_start_page();
    mark_start("page asked");

    // ---- Menu bar above, the web view filling the rest
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* menu_bar = nullptr;
    if (std::holds_alternative<DefaultMenu>(config.menu()))
        menu_bar = default_menu_bar(state, window, view);
    else if (const auto* bar = std::get_if<MenuBar>(&config.menu()))
        menu_bar = program_menu_bar(state, window, *bar);
    if (menu_bar) gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    // Shows the contents but not the window itself, whose visibility is settled last.
    gtk_widget_show_all(box);
    // The web view takes the focus as the window gets it: a screen reader names it by the
    // window's title, as it goes, never as a nameless filler.
    auto name_view = +[](GtkWindow* w, GParamSpec*, gpointer v) {
        const char* title = gtk_window_get_title(w);
        atk_object_set_name(gtk_widget_get_accessible(GTK_WIDGET(v)), title ? title : "");
    };
    name_view(GTK_WINDOW(window), nullptr, view);
    // Tied to the view's life, so a title change after the view is gone does not reach name_view.
    g_signal_connect_object(window, "notify::title", G_CALLBACK(name_view), view, GConnectFlags(0));

    // The sizes asked for are the page's; the window adds the menu bar's height. The minimum
    // sits on the view, so GTK adds the bar to it by itself. Both are fitted to the work area of
    // the monitor the window opens on.
    int bar_height = 0;
    if (menu_bar) gtk_widget_get_preferred_height(menu_bar, nullptr, &bar_height);
    const FittedSize fitted = fit_to_work_area(attributes, work_area(), bar_height);
    // The window's size covers the page and the bar: a fitted page of 800 x 600 under a bar of 25
    // gives 800 x 625.
    gtk_window_set_default_size(GTK_WINDOW(window), fitted.inner.width,
                                fitted.inner.height + bar_height);
    if (fitted.min_inner)
        gtk_widget_set_size_request(GTK_WIDGET(view), fitted.min_inner->width,
                                    fitted.min_inner->height);
    if (fitted.maximize) gtk_window_maximize(GTK_WINDOW(window));
    // A hidden window is realized all the same: that gives the web view its size, so the page
    // lays itself out while it loads, and showing it later costs a paint, not a layout too.
    if (attributes.visible)
        gtk_widget_show(window);
    else
        gtk_widget_realize(window);

    // The shell lets the window go: its handlers stay quiet from then on.
    g_object_set_data_full(G_OBJECT(window), "kv-shell-state", hold(state), [](gpointer p) {
        // The flag is cleared through the reference before that reference is released, since the
        // release may free the state.
        state_of(p).alive = false;
        release(p);
    });
    // Moving the pointers leaves the objects where they are, so the plain pointers in the state
    // stay valid.
    return NativeParts{std::move(native_window), std::move(page)};
}

}  // namespace kv::shell
