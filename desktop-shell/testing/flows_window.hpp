#pragma once
// The window as a user drives its flows, for the end-to-end test and the key benchmark: the
// window's root in this process's shell with the program's own menu bar and head, on a private
// display, and either the real engine (`karvelt --engine` on the fake sound world, in a private
// configuration folder) or a test's engine on another port. The native window's host is the
// shell's, except that ending the process is recorded (this process is the test); the update
// client is the test's when it gives one. Real key presses and clicks (on the page and the menu
// bar) go through xdotool. Main thread only.
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop-shell/gtk_window.hpp"
#include "desktop-shell/testing/beside.hpp"
#include "desktop-shell/testing/live_window.hpp"
#include "desktop-shell/testing/shell_fixture.hpp"
#include "desktop-shell/testing/web_view.hpp"
#include "desktop-shell/window_host.hpp"
#include "settings/engine.hpp"
#include "ui/window/app.hpp"
#include "ui/window/head.hpp"
#include "ui/window/root_state.hpp"
#include "ui/window/update_flow.hpp"
#include "util/testing/scratch.hpp"

namespace kv::shell::test {

// The shell's host, with the process's end recorded instead of carried out.
class RecordingHost final : public ui::window::WindowHost {
  public:
    explicit RecordingHost(std::shared_ptr<ui::window::WindowHost> inner)
        : inner_(std::move(inner)) {}
    dravik::Task<bool> reveal_when_styled() override { return inner_->reveal_when_styled(); }
    bool page_recovering() const override { return inner_->page_recovering(); }
    std::uint64_t add_menu_handler(std::function<void(const std::string&)> handler) override {
        return inner_->add_menu_handler(std::move(handler));
    }
    void remove_menu_handler(std::uint64_t id) override { inner_->remove_menu_handler(id); }
    void set_close_handler(std::function<bool()> handler) override {
        inner_->set_close_handler(std::move(handler));
    }
    std::shared_ptr<ui::window::OpenFileChooser> open_chooser() override {
        return inner_->open_chooser();
    }
    std::shared_ptr<ui::panels::SaveFileChooser> save_chooser() override {
        return inner_->save_chooser();
    }
    void request_close() override { inner_->request_close(); }
    void exit_process(int code) override {
        exits.push_back({code, std::chrono::steady_clock::now()});
    }
    void open_logs_folder() override {}

    struct Exit {
        int code;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Exit> exits;

  private:
    std::shared_ptr<ui::window::WindowHost> inner_;
};

class FlowsWindowRig : public WindowRigBase {
  public:
    // `port`: where the window looks for its engine (0: the engine's own port); `run_probe`, when
    // given, runs the window's probes (to hold them back). Empty when all is set up, else what is
    // wrong.
    std::string set_up(
        std::uint16_t port = 0,
        std::function<ui::link::Probe(const ui::link::ProbeOptions&)> run_probe = {}) {
        ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        if (!start_gtk()) return "no display";
        auto dom = std::make_unique<dravik::VirtualDom>(ui::window::app);
        ui::window::AppOptions options;
        options.link.spawn_supervisor = [] {};  // the test starts its engine itself
        options.link.start_wait = std::chrono::milliseconds(0);
        if (port) options.link.probe.port = port;
        options.link.run_probe = std::move(run_probe);
        options.link.follow_spl_log = follow_spl_log;
        options.update = update;
        options.remote_probe = remote_probe;
        options.on_render = [this](const ui::window::Root& root) {
            if (!state) state = root.state;
        };
        host = std::make_shared<RecordingHost>(window_host());
        options.host = host;
        dom->provide_root_context(std::move(options));
        Config shell_config = window_config(true);
        if (attributes) shell_config.set_window(*attributes);
        shell_config.set_menu(window_menu_bar("test"));
        return show(std::move(dom), std::move(shell_config));
    }

    // The real engine on the fake sound world, measuring its own loop, from a copy of the
    // program stamped like this executable (an engine of another build would be asked about).
    std::string start_engine(const std::string& karvelt) {
        auto s = settings::EngineSettings::defaults();
        s.host = "PulseAudio";
        s.device = "pulse:fake_in";
        s.out_device = "pulse:fake_out";
        s.out_channels = {0};
        s.mic_channel = 0;
        s.ref_internal = true;
        s.signal = tf::Signal::Pink;
        s.average_secs = 0.5f;
        if (adjust_engine) adjust_engine(s);
        std::filesystem::create_directories(config());
        settings::EngineSettings::save(config() / "engine.ron", s);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("KARVELT_AUDIO=")) env_text.emplace_back(*e);
        env_text.emplace_back("KARVELT_AUDIO=fake");
        std::vector<char*> env;
        for (auto& e : env_text)
            env.push_back(e.data());
        env.push_back(nullptr);
        engine_pid = start_stamped_engine(karvelt, home.path(), env.data());
        if (engine_pid == 0) return "the engine did not start";
        if (!fixture->wait(engine_listening, std::chrono::seconds(20)))
            return "the engine does not listen";
        return {};
    }

    // Whether the engine process has ended (it is reaped then).
    bool engine_ended() {
        if (engine_pid <= 0) return true;
        int status = 0;
        if (::waitpid(engine_pid, &status, WNOHANG) != engine_pid) return false;
        engine_pid = 0;
        return true;
    }

    // Runs a command beside the shell's loop, which keeps serving the display meanwhile; true
    // when it exited with 0 within 20 s.
    bool run(std::vector<std::string> args) {
        Beside command(args);
        if (!fixture->wait([&] { return command.ended(); }, std::chrono::seconds(20))) return false;
        settle();
        return command.succeeded();
    }
    // xdotool with `args` against the window (%1).
    bool xdotool(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"xdotool",       "search", "--sync",
                                        "--onlyvisible", "--name", "^Karvelt"};
        all.insert(all.end(), args.begin(), args.end());
        return run(all);
    }
    bool key(const std::string& name) {
        return xdotool({"windowfocus", "--sync", "%1"}) &&
               run({"xdotool", "key", "--delay", "40", name});
    }
    bool type(const std::string& text) { return run({"xdotool", "type", "--delay", "40", text}); }
    // A click (of the mouse's `button`: 1 left, 3 right) on the first element that `css` selects
    // and whose text is `text`.
    bool click_text(const std::string& css, const std::string& text, int button = 1) {
        auto marked = fixture->eval("const e = [...document.querySelectorAll(" + Json(css).dump() +
                                    ")].find(e => e.textContent.trim() === " + Json(text).dump() +
                                    "); if (!e) return false; e.dataset.kvTest = '1'; "
                                    "return true;");
        if (!marked || *marked != true) return false;
        const bool ok = click("[data-kv-test]", button);
        (void)fixture->eval(
            "document.querySelectorAll('[data-kv-test]').forEach(e => delete e.dataset.kvTest); "
            "return true;");
        return ok;
    }
    bool click_button(const std::string& label) { return click_text("button", label); }
    // A click at the middle of the first element the selector finds.
    bool click(const std::string& selector, int button = 1) {
        auto r = fixture->eval("const e = document.querySelector(" + Json(selector).dump() +
                               "); if (!e) return null; const r = e.getBoundingClientRect(); "
                               "return [Math.round(r.left + r.width / 2), Math.round(r.top + "
                               "r.height / 2)];");
        if (!r || !r->is_array()) return false;
        return click_at((*r)[0].get<int>(), (*r)[1].get<int>(), button);
    }
    // A click into a text field, done once the field holds the focus: WebKit takes keys and
    // presses on queues of their own, so keys typed at once can reach the field focused before.
    bool click_into(const std::string& selector) {
        return click(selector) &&
               page_until("return document.activeElement === document.querySelector(" +
                          Json(selector).dump() + ");");
    }
    // A click at a point of the page (CSS pixels from the view's top left corner).
    bool click_at(int page_x, int page_y, int button = 1) {
        gint ox = 0, oy = 0;
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view())), &ox, &oy);
        return run({"xdotool", "mousemove", "--sync", std::to_string(ox + page_x),
                    std::to_string(oy + page_y), "click", std::to_string(button)});
    }
    void settle(std::chrono::milliseconds d = std::chrono::milliseconds(150)) {
        fixture->settle(d);
    }
    bool page_until(const std::string& body,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return fixture->page_until(body, limit);
    }

    WebKitWebView* view() const { return webkit_view(*window); }
    // The window's close button, as a window manager sends it.
    void close_window() {
        gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view()))));
        settle();
    }
    // Activates the menu item of that label, as a click on it does.
    bool menu(const std::string& label) {
        GtkWidget* found = nullptr;
        find_item(gtk_widget_get_toplevel(GTK_WIDGET(view())), label, found);
        if (!found) return false;
        gtk_menu_item_activate(GTK_MENU_ITEM(found));
        settle();
        return true;
    }
    // Real clicks: on the menu bar's `title`, then on the item of that label in the menu it opens.
    bool click_menu(const std::string& title, const std::string& label) {
        GtkWidget* top = nullptr;
        find_item(gtk_widget_get_toplevel(GTK_WIDGET(view())), title, top);
        if (!top || !click_widget(top)) return false;
        GtkWidget* item = nullptr;
        find_item(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top)), label, item);
        return item && click_widget(item);
    }
    // A real click at the middle of a widget once it is on screen.
    bool click_widget(GtkWidget* widget) {
        if (!fixture->wait([&] { return gtk_widget_get_mapped(widget); }, std::chrono::seconds(5)))
            return false;
        settle();
        GtkWidget* top = gtk_widget_get_toplevel(widget);
        gint x = 0, y = 0, ox = 0, oy = 0;
        if (!gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y)) return false;
        gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
        GtkAllocation size;
        gtk_widget_get_allocation(widget, &size);
        return run({"xdotool", "mousemove", "--sync", std::to_string(ox + x + size.width / 2),
                    std::to_string(oy + y + size.height / 2), "click", "1"});
    }

    ~FlowsWindowRig() {
        fixture.reset();
        end_engine(engine_pid);
        // A later rig in this process starts as a fresh process.
        ui::link::detail::reset_process_link_for_tests();
    }

    std::shared_ptr<RecordingHost> host;
    // The root's state, from its first render on.
    std::optional<ui::state::WindowState> state;
    // The window's update client, set before `set_up`; none: this build's own.
    std::optional<ui::window::UpdateClient> update;
    // The web remote's probe, set before `set_up`; none: the local remote's.
    std::function<std::vector<std::string>()> remote_probe;
    // The native window's attributes, set before `set_up`; none: the tests' 1280 x 800 window.
    std::optional<WindowAttributes> attributes;
    // Whether the window follows the engine's SPL log, as the program's does; set before `set_up`.
    bool follow_spl_log = false;
    // Changes the engine's settings before `start_engine` writes them.
    std::function<void(settings::EngineSettings&)> adjust_engine;

  private:
    static void find_item(GtkWidget* widget, const std::string& label, GtkWidget*& found) {
        if (found || !widget) return;
        if (GTK_IS_MENU_ITEM(widget)) {
            const gchar* text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
            if (text && std::string(text).find(label) != std::string::npos) {
                found = widget;
                return;
            }
            find_item(gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)), label, found);
        }
        if (GTK_IS_CONTAINER(widget)) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
            for (GList* c = children; c && !found; c = c->next)
                find_item(GTK_WIDGET(c->data), label, found);
            g_list_free(children);
        }
    }
};

}  // namespace kv::shell::test
