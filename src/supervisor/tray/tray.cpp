#include "supervisor/tray/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "log/log.hpp"
#include "supervisor/icon.hpp"
#include "supervisor/session.hpp"
#include "supervisor/tray/tray_app.hpp"
#include "util/files.hpp"

namespace kv::supervisor::tray {

namespace {

namespace fs = std::filesystem;

constexpr const char* kIconName = "karvelt-engine";

spdlog::logger& logger() {
    return log::log_target(kTrayLogTarget);
}

// A private folder for the icon files that the desktop's tray host reads: in the user's runtime
// folder when there is one, else a fresh 0700 temporary folder.
Result<fs::path> make_icon_folder() {
    fs::path base;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/') {
        base = run;
    } else {
        std::error_code ec;
        base = fs::temp_directory_path(ec);
        if (ec) return Err(ec.message());
    }
    std::string pattern = (base / "karvelt-tray-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return Err(pattern + ": " + std::strerror(errno));
    return fs::path(pattern);
}

// The icon as the host looks it up: "<folder>/<name>.png", and in hicolor's size folders.
Status<> write_icons(const fs::path& folder) {
    if (auto s = write_atomic(folder / fmt::format("{}.png", kIconName), icon_png(48)); !s) {
        return s;
    }
    for (int size : kIconSizes) {
        const fs::path dir = folder / "hicolor" / fmt::format("{0}x{0}", size) / "apps";
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return Err(dir.string() + ": " + ec.message());
        if (auto s = write_atomic(dir / fmt::format("{}.png", kIconName), icon_png(size)); !s) {
            return s;
        }
    }
    return ok();
}

// Everything the main thread's handlers reach. Lives until the process ends.
struct Tray {
    std::shared_ptr<Supervisor> sup;
    std::unique_ptr<TrayApp> app;
    AppIndicator* indicator = nullptr;
    fs::path icon_folder;
    GDBusConnection* bus = nullptr;
};

void remove_icon_folder(const fs::path& folder) {
    if (folder.empty()) return;
    std::error_code ec;
    fs::remove_all(folder, ec);
}

[[noreturn]] void end_process(int code) {
    log::flush_log_guard();
    std::fflush(nullptr);
    // The keeper and reader threads still run; nothing is unwound under them.
    ::_exit(code);
}

struct ExitMessage {
    Tray* tray;
    int code;
};

gboolean on_exit_message(gpointer data) {
    std::unique_ptr<ExitMessage> m(static_cast<ExitMessage*>(data));
    logger().info("tray: taking the icon away");
    if (m->tray->indicator != nullptr) {
        g_object_unref(m->tray->indicator);
        m->tray->indicator = nullptr;
    }
    remove_icon_folder(m->tray->icon_folder);
    logger().info("tray: icon taken away, exiting");
    end_process(m->code);
}

void supervisor_thread(Tray* tray) {
    const int code = run_supervisor(tray->sup);
    g_main_context_invoke(nullptr, on_exit_message, new ExitMessage{tray, code});
    logger().info(log::with_fields(
        fmt::format("tray: the supervisor ended ({}): the icon goes", code), {{"sent", "true"}}));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    logger().warn("tray: the icon wasn't taken away within {}: exiting with it", "2s");
    end_process(code);
}

AppIndicator* make_indicator(Tray& tray) {
    AppIndicator* indicator =
        app_indicator_new_with_path(kIconName, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                    tray.icon_folder.string().c_str());
    if (indicator == nullptr) return nullptr;
    app_indicator_set_title(indicator, std::string(kTrayTitle).c_str());
    app_indicator_set_menu(indicator, tray.app->menu());
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return indicator;
}

// Whether a tray host (a status-notifier watcher) is on the session bus.
bool tray_host_present(GDBusConnection* bus) {
    if (bus == nullptr) return false;
    GVariant* owner = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (owner == nullptr) return false;
    gboolean has = FALSE;
    g_variant_get(owner, "(b)", &has);
    g_variant_unref(owner);
    return has;
}

// The indicator looks for the tray host and connects to the session bus at the same time; when the
// host's answer comes first, it never registers with the host (and never tries again while that
// host lives). Until it is registered while a host is there, it is made anew every few seconds.
constexpr guint kRegisterCheck = 2000;  // ms

gboolean ensure_registered(gpointer data) {
    auto* tray = static_cast<Tray*>(data);
    if (tray->indicator == nullptr) return G_SOURCE_REMOVE;
    gboolean connected = FALSE;
    g_object_get(tray->indicator, "connected", &connected, nullptr);
    if (connected) return G_SOURCE_REMOVE;
    if (!tray_host_present(tray->bus)) return G_SOURCE_CONTINUE;
    g_object_unref(tray->indicator);
    tray->indicator = make_indicator(*tray);
    return G_SOURCE_CONTINUE;
}

int supervisor_alone(const std::shared_ptr<Supervisor>& sup, std::string_view why) {
    logger().info("no tray icon ({}): the supervisor alone", why);
    const int code = run_supervisor(sup);
    log::flush_log_guard();
    return code;
}

}  // namespace

int run_tray(TrayOptions options) {
    block_session_signals();
    auto sup = std::make_shared<Supervisor>(SupervisorConfig{.exe = options.exe});
    watch_session_signals(sup);

    // GTK's own warnings about the missing display would say nothing more than our line does.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return supervisor_alone(sup, display == nullptr || display[0] == '\0'
                                         ? std::string("no display")
                                         : fmt::format("cannot open the display {}", display));
    }

    auto* tray = new Tray{sup, nullptr, nullptr, {}, nullptr};
    tray->app =
        std::make_unique<TrayApp>(sup, real_actions(sup, options.exe),
                                  std::move(options.page_installed), std::move(options.lan_urls));
    if (auto folder = make_icon_folder(); !folder) {
        logger().warn("tray: icon: {}", folder.error());
    } else {
        tray->icon_folder = *folder;
        if (auto written = write_icons(*folder); !written) {
            logger().warn("tray: icon: {}", written.error());
        }
    }
    // (The reference is kept for the process's life: the shared connection lives only as long as
    // someone holds it.)
    tray->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    tray->indicator = make_indicator(*tray);
    if (tray->indicator == nullptr) {
        remove_icon_folder(tray->icon_folder);
        return supervisor_alone(sup, "the indicator cannot be made");
    }
    g_timeout_add(kRegisterCheck, ensure_registered, tray);

    std::thread([tray] {
        if (!log::run_guarded("supervisor", [&] { supervisor_thread(tray); })) end_process(1);
    }).detach();

    // Indicators deliver no clicks on the icon, so the refresh each second carries the menu.
    tray->app->refresh_tray_menu();
    g_timeout_add(
        1000,
        +[](gpointer data) -> gboolean {
            static_cast<Tray*>(data)->app->refresh_tray_menu();
            return G_SOURCE_CONTINUE;
        },
        tray);
    gtk_main();
    return 0;
}

}  // namespace kv::supervisor::tray
