// The shell as a program of its own, for the tests of how its process ends: it shows the demo
// counter, says "ready" on standard output once the page has it, and with "close" then closes
// its only window. Arguments: <data folder> [close]
#include <cstdio>
#include <cstring>

#include "desktop-shell/launch.hpp"
#include "dravik/dravik.hpp"
#include "dravik/testing/demo.hpp"

namespace {

bool close_when_ready = false;

dravik::Node demo_root() {
    auto service = kv::shell::desktop_service();
    auto& said = dravik::use_hook<bool>([] { return false; });
    if (!said && service) {
        said = true;
        // Runs once the first batch is applied, so the page has the interface by then.
        service->run_script("return true;", [service](kv::Result<kv::shell::Json>) {
            std::puts("ready");
            std::fflush(stdout);
            if (close_when_ready) service->request_close();
        });
    }
    return dravik::component(dravik::test::demo::counter_app, "counter");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: shell_demo <data folder> [close]\n");
        return 2;
    }
    close_when_ready = argc > 2 && std::strcmp(argv[2], "close") == 0;
    kv::shell::Config config;
    config.data_dir = argv[1];
    kv::shell::launch_desktop(std::make_unique<dravik::VirtualDom>(demo_root), std::move(config));
}
