// The window mode's body, built as the module "karvelt-window.so" beside the program and loaded
// by `main` in that mode only: GTK and WebKit stay out of the headless processes, which would
// otherwise each pay for them at start and host WebKit's threads, started before `main` with
// every signal open.
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop-shell/launch.hpp"
#include "desktop-shell/window_host.hpp"
#include "dravik/dravik.hpp"
#include "log/log.hpp"
#include "supervisor/association.hpp"
#include "supervisor/window_mode.hpp"
#include "ui/window/app.hpp"
#include "ui/window/head.hpp"
#include "ui/window/host.hpp"
#include "util/process.hpp"
#include "util/start_marks.hpp"
#include "util/version.hpp"

namespace {

namespace sv = kv::supervisor;
namespace shell = kv::shell;

spdlog::logger& window_log() {
    static spdlog::logger& logger = kv::log::log_target("karvelt::window");
    return logger;
}

shell::WindowAttributes window_attributes() {
    const sv::WindowAttributes wanted;
    shell::WindowAttributes attributes;
    attributes.title = std::string(wanted.title);
    attributes.inner_size = shell::Size{wanted.width, wanted.height};
    attributes.min_inner_size = shell::Size{wanted.min_width, wanted.min_height};
    attributes.min_inner_floor = shell::Size{wanted.floor_width, wanted.floor_height};
    attributes.visible = wanted.visible;
    return attributes;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int karvelt_window_main(const char* log_prefix) {
    kv::mark_start("module");
    kv::log::park_log_guard(kv::log::init_logging(log_prefix));
    kv::log::install_panic_hook();
    // A plain path on the command line is the root's to judge (it opens only a regular file);
    // file: URLs a launcher hands over come as files the system asked the window to open.
    std::vector<std::string> urls;
    for (std::string& item : sv::file_arguments(kv::process_args()))
        if (item.find("://") != std::string::npos) urls.push_back(std::move(item));
    sv::queue_opened_files(urls);

    auto associated = std::make_shared<std::promise<void>>();
    std::future<void> association_done = associated->get_future();
    try {
        std::thread([associated] {
            // It runs beside the window's start, and the desktop's tools it starts inherit this
            // thread's priority: on a busy machine they wait for the start, not the reverse.
            (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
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

    kv::mark_start("gtk");
    shell::Config config;
    config.custom_head = kv::ui::window::window_head();
    config.set_menu(shell::window_menu_bar(kv::version()));
    config.set_window(window_attributes());
    // Files to open come on the command line here (queued above); Linux has no files-opened
    // event for a running application, so no event handler is installed for it.
    auto dom = std::make_unique<dravik::VirtualDom>(kv::ui::window::app);
    kv::ui::window::AppOptions options;
    options.link.follow_spl_log = true;
    const auto args = kv::process_args();
    options.args.assign(args.begin(), args.end());
    options.host = shell::window_host();
    dom->provide_root_context(std::move(options));
    shell::launch_desktop(std::move(dom), std::move(config));
}
