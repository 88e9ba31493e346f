// The window mode's body, built as the module "karvelt-window.so" beside the program and loaded
// by `main` in that mode only: GTK and WebKit stay out of the headless processes, which would
// otherwise each pay for them at start and host WebKit's threads, started before `main` with
// every signal open.
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "desktop-shell/launch.hpp"
#include "desktop-shell/page_ready.hpp"
#include "dravik/dravik.hpp"
#include "log/log.hpp"
#include "supervisor/association.hpp"
#include "supervisor/window_mode.hpp"
#include "util/process.hpp"
#include "util/version.hpp"

namespace {

namespace sv = kv::supervisor;
namespace shell = kv::shell;

spdlog::logger& window_log() {
    static spdlog::logger& logger = kv::log::log_target("karvelt::window");
    return logger;
}

shell::MenuBar menu_bar() {
    shell::MenuBar bar;
    for (const auto& sub : sv::window_menu(kv::version())) {
        shell::Submenu out{std::string(sub.title), {}};
        for (const auto& e : sub.entries) {
            shell::MenuItem item;
            item.kind = e.kind == sv::MenuEntry::Kind::Separator ? shell::MenuItem::Kind::Separator
                                                                 : shell::MenuItem::Kind::Item;
            item.id = std::string(e.id);
            item.text = e.text;
            item.accelerator = std::string(e.accelerator);
            item.enabled = e.enabled;
            out.items.push_back(std::move(item));
        }
        bar.submenus.push_back(std::move(out));
    }
    return bar;
}

shell::WindowAttributes window_attributes() {
    const sv::WindowAttributes wanted;
    shell::WindowAttributes attributes;
    attributes.title = std::string(wanted.title);
    attributes.inner_size = shell::Size{wanted.width, wanted.height};
    attributes.min_inner_size = shell::Size{wanted.min_width, wanted.min_height};
    attributes.visible = wanted.visible;
    return attributes;
}

// Until the window's root component is in the build: the program's name and version, and the
// reveal of the window once the page is styled.
dravik::Node window_root() {
    auto service = shell::desktop_service();
    dravik::use_task([&]() -> dravik::Task<void> {
        return [](std::shared_ptr<shell::DesktopService> s) -> dravik::Task<void> {
            if (!s) co_return;
            const bool styled = co_await shell::await_page_ready(std::move(s));
            window_log().info("the window is shown ({})",
                              styled ? "its page is styled" : "at the limit");
        }(service);
    });
    return dravik::el("main")
        .child(dravik::el("h1").child(dravik::text("Karvelt")))
        .child(dravik::el("p").child(dravik::text("Version " + std::string(kv::version()))))
        .child(dravik::el("p").child(
            dravik::text("The window's interface is not in this build yet; the engine and the "
                         "web remote run under the supervisor (karvelt --engine --supervise).")));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int karvelt_window_main(const char* log_prefix) {
    kv::log::park_log_guard(kv::log::init_logging(log_prefix));
    kv::log::install_panic_hook();
    sv::queue_opened_files(sv::file_arguments(kv::process_args()));

    auto associated = std::make_shared<std::promise<void>>();
    std::future<void> association_done = associated->get_future();
    try {
        std::thread([associated] {
            sv::register_file_association();
            associated->set_value();
        }).detach();
    } catch (const std::system_error&) {
        kv::log::panic("failed to spawn thread");
    }

    if (!gtk_init_check(nullptr, nullptr)) {
        window_log().error("the window cannot open: no display");
        // The association is what a start without a display still does; it is not cut off.
        association_done.wait_for(std::chrono::seconds(10));
        kv::log::flush_log_guard();
        return 1;
    }

    shell::Config config;
    config.custom_head =
        sv::window_head([](std::string_view file) { return "/assets/" + std::string(file); });
    config.set_menu(menu_bar());
    config.set_window(window_attributes());
    // Files to open come on the command line here (queued above); Linux has no files-opened
    // event for a running application, so no event handler is installed for it.
    shell::launch_desktop(std::make_unique<dravik::VirtualDom>(window_root), std::move(config));
}
