#pragma once
// A shell on a real display for tests and benchmarks: GTK started once per process, the shell
// with a root of the test's choosing, and ways to wait for the page and ask it things.
#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop-shell/launch.hpp"
#include "util/result.hpp"
#include "util/testing/scratch.hpp"

namespace kv::shell::test {

// Starts GTK once; false when there is no display.
inline bool start_gtk() {
    static const bool started = gtk_init_check(nullptr, nullptr);
    return started;
}

// The strings of a script's answer that is an array of them; none when it is not an array.
inline std::vector<std::string> strings(const Json& answer) {
    std::vector<std::string> out;
    if (answer.is_array())
        for (const auto& e : answer)
            out.push_back(e.get<std::string>());
    return out;
}

class ShellFixture {
  public:
    ShellFixture(std::unique_ptr<dravik::VirtualDom> dom, Config config, ShellOptions options = {})
        : data_(std::make_unique<kv::test::ScratchDir>()) {
        if (!config.data_dir) config.data_dir = data_->path();
        shell = std::make_unique<Shell>(std::move(dom), std::move(config), std::move(options));
    }

    WebviewInstance* window() {
        auto& app = shell->app();
        for (WindowId id = 1; id < 64; ++id)
            if (auto* w = app.find_webview(id)) return w;
        return nullptr;
    }

    bool wait(const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return shell->run_until(done, limit);
    }

    // Runs a script body in the page (in order with the edits) and waits for its value.
    kv::Result<Json> eval(const std::string& body,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto* w = window();
        if (!w) return kv::Err{std::string("no window")};
        auto result = std::make_shared<std::optional<kv::Result<Json>>>();
        w->desktop->run_script(body, [result](kv::Result<Json> r) { *result = std::move(r); });
        if (!wait([&] { return result->has_value(); }, limit))
            return kv::Err{std::string("no answer")};
        return std::move(**result);
    }

    // Runs the loop for `d` with nothing to wait for: the page takes in what was sent and draws.
    void settle(std::chrono::milliseconds d = std::chrono::milliseconds(300)) {
        wait([] { return false; }, d);
    }

    // Waits until the script body returns true.
    bool page_until(const std::string& body,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return wait(
            [&] {
                auto r = eval(body);
                return r && *r == true;
            },
            limit);
    }

    // Whether the page has an element that `selector` finds; false when the page does not answer
    // within 2 s.
    bool page_has(const std::string& selector) {
        auto found = eval("return document.querySelector(" + Json(selector).dump() + ") !== null;",
                          std::chrono::seconds(2));
        return found && found->is_boolean() && found->get<bool>();
    }

    // The page's interface markup, once the page has it.
    std::string page_html() {
        auto html =
            eval("const m = document.getElementById('main'); return m ? m.innerHTML : null;");
        return html && html->is_string() ? html->get<std::string>() : std::string();
    }

    // Waits until the page's interface markup is `html`.
    bool wait_for_html(const std::string& html) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (page_html() == html) return true;
            wait([] { return false; }, std::chrono::milliseconds(20));
        }
        return false;
    }

    std::unique_ptr<kv::test::ScratchDir> data_;
    std::unique_ptr<Shell> shell;
};

}  // namespace kv::shell::test
