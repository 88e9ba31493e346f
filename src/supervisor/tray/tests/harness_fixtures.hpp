#pragma once
// The supervisor process as a whole for tests: the harness (the real tray and supervisor with the
// fake child as its program), its log in a scratch configuration folder, and on a display a tray
// host on the session bus that records the icons registering with it.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "supervisor/child.hpp"
#include "supervisor/testing/process_fixtures.hpp"

namespace kv::supervisor {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

// One supervisor process.
class Harness {
  public:
    // By default the harness with the fake child as its program; else `program` with `args`.
    explicit Harness(std::string program = KV_SUPERVISOR_HARNESS,
                     std::vector<std::string> args = {KV_FAKE_CHILD}) {
        auto s = spawn_child({.program = std::move(program), .args = std::move(args)});
        EXPECT_TRUE(s) << (s ? "" : s.error());
        if (s) child_ = s->process;
    }
    // An orderly end first, as the session's end would ask; then by force.
    ~Harness() {
        if (!child_ || child_->reaped()) return;
        signal(SIGTERM);
        if (!child_->wait_ended(10s)) child_->kill();
        (void)child_->wait();
    }
    pid_t pid() const { return child_->pid(); }
    void signal(int sig) const { ::kill(child_->pid(), sig); }
    // Its exit status once it has ended within `limit`.
    std::optional<ExitStatus> ended(std::chrono::milliseconds limit = 15s) {
        if (!child_->wait_ended(limit)) return std::nullopt;
        auto s = child_->wait();
        return s ? std::optional<ExitStatus>(*s) : std::nullopt;
    }

  private:
    std::shared_ptr<ChildProcess> child_;
};

// A scratch configuration folder (the log lands there) and the fake child's records.
class Supervised : public ::testing::Test {
  protected:
    // Whatever a case left running (a killed supervisor's engine) must not outlive it: it would
    // hold the test's output open.
    void TearDown() override {
        for (const char* role : {"engine", "web", "window", "supervisor"}) {
            for (pid_t pid : records.starts(role)) {
                if (test::alive(pid)) ::kill(pid, SIGKILL);
            }
        }
    }

    // The supervisor's log lines, as "LEVEL target: message" without the time.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        const fs::path logs = config_.path() / "velmora" / "karvelt" / "config" / "logs";
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(logs, ec)) {
            std::ifstream in(e.path());
            for (std::string line; std::getline(in, line);) {
                const auto space = line.find(' ');
                if (space != std::string::npos) out.push_back(line.substr(space + 1));
            }
        }
        return out;
    }
    bool logged(const std::string& part) const {
        for (const auto& l : log_lines()) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }
    std::string log_text() const {
        std::string all;
        for (const auto& l : log_lines())
            all += l + "\n";
        return all;
    }
    bool engine_listening() const {
        return eventually([] { return test::listening(27430); });
    }
    // The fake engine's first word for engine_taken: it tells its run at once.
    static constexpr const char* kTellsItsRun = "say=run\\s0\\n ";
    // Waits until the engine listens and the supervisor has taken it as its engine (the reader
    // of its output, started only then, logs its run): a quit before that ends the new child at
    // once instead of asking it to shut down.
    bool engine_taken() const {
        return engine_listening() &&
               eventually([&] { return logged("the engine's run measuring=false"); });
    }

    test::FakeRecords records;
    test::ScratchDir config_;
    test::ScopedEnv config_env_{"XDG_CONFIG_HOME", config_.path().string()};
};

class Headless : public Supervised {
  protected:
    test::ScopedEnv display_{"DISPLAY", std::nullopt};
    test::ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
};

// ---------------------------------------------------------------------------------------------
// On a display, with a tray host on the session bus

// The desktop's side of tray icons: owns org.kde.StatusNotifierWatcher and records who registers.
class FakeWatcher {
  public:
    FakeWatcher() {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 10s, [&] { return owned_ || failed_; });
    }
    ~FakeWatcher() {
        if (loop_ != nullptr) {
            g_main_context_invoke(
                context_,
                +[](gpointer l) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(l));
                    return G_SOURCE_REMOVE;
                },
                loop_);
        }
        thread_.join();
    }
    bool owned() const {
        std::lock_guard lock(mu_);
        return owned_;
    }
    // (sender, service) of each registration.
    std::vector<std::pair<std::string, std::string>> items() const {
        std::lock_guard lock(mu_);
        return items_;
    }

  private:
    void run() {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus == nullptr) {
            std::lock_guard lock(mu_);
            failed_ = true;
            cv_.notify_all();
            return;
        }
        static const char* xml =
            "<node><interface name='org.kde.StatusNotifierWatcher'>"
            "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
            "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
            "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
            "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
            "<property name='ProtocolVersion' type='i' access='read'/>"
            "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
            "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
            "<signal name='StatusNotifierHostRegistered'/>"
            "</interface></node>";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                const gchar* method, GVariant* params, GDBusMethodInvocation* call, gpointer self) {
                auto* w = static_cast<FakeWatcher*>(self);
                if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
                    const gchar* service = nullptr;
                    g_variant_get(params, "(&s)", &service);
                    std::lock_guard lock(w->mu_);
                    w->items_.emplace_back(sender, service);
                }
                g_dbus_method_invocation_return_value(call, nullptr);
            },
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                GError**, gpointer self) -> GVariant* {
                auto* w = static_cast<FakeWatcher*>(self);
                if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) {
                    return g_variant_new_boolean(TRUE);
                }
                if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
                GVariantBuilder b;
                g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
                std::lock_guard lock(w->mu_);
                for (const auto& [sender, service] : w->items_) {
                    g_variant_builder_add(&b, "s", (sender + service).c_str());
                }
                return g_variant_builder_end(&b);
            },
            nullptr,
            {}};
        g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0],
                                          &vtable, this, nullptr, nullptr);
        g_bus_own_name_on_connection(
            bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, gpointer self) {
                auto* w = static_cast<FakeWatcher*>(self);
                std::lock_guard lock(w->mu_);
                w->owned_ = true;
                w->cv_.notify_all();
            },
            +[](GDBusConnection*, const gchar*, gpointer self) {
                auto* w = static_cast<FakeWatcher*>(self);
                std::lock_guard lock(w->mu_);
                w->failed_ = true;
                w->cv_.notify_all();
            },
            this, nullptr);
        g_main_loop_run(loop_);
        g_dbus_node_info_unref(info);
        g_object_unref(bus);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool owned_ = false, failed_ = false;
    std::vector<std::pair<std::string, std::string>> items_;
};

// Runs gdbus (the desktop's own D-Bus client) and reads its answer as a GVariant.
inline GVariant* gdbus(std::vector<std::string> args) {
    args.insert(args.begin(), {"call", "--session"});
    auto s = spawn_child({.program = "gdbus",
                          .search_path = true,
                          .args = args,
                          .in = Stream::Null,
                          .out = Stream::Pipe,
                          .err = Stream::Null});
    if (!s) return nullptr;
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(s->stdout_pipe.get(), buf, sizeof buf)) > 0)
        out.append(buf, n);
    auto status = s->process->wait();
    if (!status || !status->is_code(0)) return nullptr;
    return g_variant_parse(nullptr, out.c_str(), nullptr, nullptr, nullptr);
}

struct MenuRow {
    int id;
    std::string label;
    bool enabled;
    bool separator;
};

class OnDisplay : public Supervised {
  protected:
    void TearDown() override {
        harness.reset();
        Supervised::TearDown();
    }
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tools/with-display.sh";
        ASSERT_TRUE(watcher.owned()) << "the session bus is needed";
    }

    // Starts the harness (or the given program) and waits for its item on the bus: fills dest
    // and path.
    template <class... Args>
    void start_tray(Args&&... program_and_args) {
        harness.emplace(std::forward<Args>(program_and_args)...);
        ASSERT_TRUE(eventually([&] { return !watcher.items().empty(); })) << log_text();
        const auto [sender, service] = watcher.items().front();
        dest = sender;
        path = service.front() == '/' ? service : "/StatusNotifierItem";
        if (service.front() != '/') dest = service;
    }

    std::map<std::string, std::string> item_properties() {
        std::map<std::string, std::string> out;
        GVariant* v =
            gdbus({"--dest", dest, "--object-path", path, "--method",
                   "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem"});
        if (v == nullptr) return out;
        GVariant* dict = g_variant_get_child_value(v, 0);
        GVariantIter it;
        g_variant_iter_init(&it, dict);
        const gchar* key;
        GVariant* value;
        while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
                out[key] = g_variant_get_string(value, nullptr);
            }
            g_variant_unref(value);
        }
        g_variant_unref(dict);
        g_variant_unref(v);
        return out;
    }

    std::vector<MenuRow> menu(const std::string& menu_path) {
        std::vector<MenuRow> rows;
        GVariant* v = gdbus({"--dest", dest, "--object-path", menu_path, "--method",
                             "com.canonical.dbusmenu.GetLayout", "0", "int32 -1",
                             "[\"label\",\"enabled\",\"type\"]"});
        if (v == nullptr) return rows;
        GVariant* layout = g_variant_get_child_value(v, 1);
        GVariant* children = g_variant_get_child_value(layout, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            gint32 id = 0;
            GVariant* props = nullptr;
            g_variant_get_child(child, 0, "i", &id);
            props = g_variant_get_child_value(child, 1);
            MenuRow row{id, "", true, false};
            const gchar* s = nullptr;
            gboolean b = TRUE;
            if (g_variant_lookup(props, "label", "&s", &s)) row.label = s;
            if (g_variant_lookup(props, "enabled", "b", &b)) row.enabled = b;
            if (g_variant_lookup(props, "type", "&s", &s))
                row.separator = g_strcmp0(s, "separator") == 0;
            rows.push_back(row);
            g_variant_unref(props);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(layout);
        g_variant_unref(v);
        return rows;
    }

    void click(const std::string& menu_path, int id) {
        GVariant* v = gdbus({"--dest", dest, "--object-path", menu_path, "--method",
                             "com.canonical.dbusmenu.Event", std::to_string(id), "clicked",
                             "<int32 0>", "0"});
        EXPECT_NE(v, nullptr);
        if (v != nullptr) g_variant_unref(v);
    }

    bool on_bus(const std::string& name) {
        GVariant* v =
            gdbus({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                   "--method", "org.freedesktop.DBus.NameHasOwner", name});
        if (v == nullptr) return false;
        gboolean has = FALSE;
        g_variant_get(v, "(b)", &has);
        g_variant_unref(v);
        return has;
    }

    // Answers the confirmation titled `title` with Return, through the display's own input, as a
    // user would (xdotool).
    bool confirm(const std::string& title) {
        // Only a mapped dialog can take the focus: one found before it is shown fails the focus.
        auto s = spawn_child({.program = "xdotool",
                              .search_path = true,
                              .args = {"search", "--sync", "--onlyvisible", "--name", title,
                                       "windowfocus", "--sync", "key", "Return"},
                              .in = Stream::Null,
                              .out = Stream::Null,
                              .err = Stream::Null});
        if (!s) return false;
        if (!s->process->wait_ended(10s)) {
            s->process->kill();
            (void)s->process->wait();
            return false;
        }
        auto status = s->process->wait();
        return status && status->is_code(0);
    }

    test::ScopedEnv no_accessibility_{"NO_AT_BRIDGE", "1"};
    FakeWatcher watcher;
    std::optional<Harness> harness;
    std::string dest, path;
};

}  // namespace kv::supervisor
