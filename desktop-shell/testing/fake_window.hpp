#pragma once
// A window layer without a display: windows and pages that record what the shell asks of them,
// and a harness that runs the shell's event handling on them, posting into a queue the test
// drains. The edit socket is the real one.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop-shell/app.hpp"
#include "desktop-shell/window.hpp"
#include "log/log.hpp"

namespace kv::shell::test {

class FakeWindow final : public NativeWindow {
  public:
    explicit FakeWindow(std::string title, bool visible)
        : title_(std::move(title)), visible_(visible) {}
    std::string title() const override { return title_; }
    void set_title(const std::string& title) override { title_ = title; }
    bool visible() const override { return visible_; }
    void set_visible(bool visible) override { visible_ = visible; }
    void present() override {
        visible_ = true;
        ++presented;
    }
    void set_always_on_top(bool on_top) override { on_top_calls.push_back(on_top); }
    int presented = 0;
    std::vector<bool> on_top_calls;

  private:
    std::string title_;
    bool visible_;
};

class FakePage final : public PageView {
  public:
    struct Script {
        std::string body;
        std::function<void(kv::Result<Json>)> done;
    };
    kv::Status<> load_start_page() override {
        ++loads;
        return load_result;
    }
    void run_script(std::string body, std::function<void(kv::Result<Json>)> done) override {
        ran.push_back(body);
        pending.push_back({std::move(body), std::move(done)});
    }
    void open_devtools() override { ++devtools; }
    // The page has run every script handed to it.
    void finish_scripts(Json value = nullptr) {
        auto scripts = std::move(pending);
        pending.clear();
        for (auto& s : scripts)
            if (s.done) s.done(value);
    }
    int loads = 0;
    int devtools = 0;
    kv::Status<> load_result = kv::ok();
    std::vector<std::string> ran;
    std::vector<Script> pending;
};

class FakeLayer final : public WindowLayer {
  public:
    NativeParts create(WindowId id, const Config&, const WindowAttributes& attributes,
                       WindowCallbacks callbacks) override {
        auto window = std::make_unique<FakeWindow>(attributes.title, attributes.visible);
        auto page = std::make_unique<FakePage>();
        windows[id] = window.get();
        pages[id] = page.get();
        this->callbacks[id] = std::move(callbacks);
        (void)page->load_start_page();
        return {std::move(window), std::move(page)};
    }
    std::map<WindowId, FakeWindow*> windows;
    std::map<WindowId, FakePage*> pages;
    std::map<WindowId, WindowCallbacks> callbacks;
};

// The shell's handler over fakes: posted events wait in a queue until the test drains it.
class AppHarness {
  public:
    AppHarness(std::unique_ptr<dravik::VirtualDom> dom, Config config) {
        shared = std::make_shared<ShellShared>();
        shared->post = [this](ShellEvent event) {
            {
                std::lock_guard lock(mutex_);
                posted_.push_back(std::move(event));
            }
            changed_.notify_all();
            return true;
        };
        shared->schedule_poll = [](WindowId, std::optional<dravik::TimePoint>) {};
        auto socket = EditSocket::start();
        log::ensure(socket.ok(), "the edit socket did not start");
        shared->edit_socket = std::move(*socket);
        shared->open_in_browser = [this](const std::string& address) -> kv::Status<> {
            opened.push_back(address);
            return open_result;
        };
        app = std::make_unique<ShellApp>(shared, layer, std::move(dom), std::move(config));
        app->handle(LoopEvent{StartEvent{}});
    }
    ~AppHarness() {
        // The windows, then the socket's threads, before the queue they post into.
        app.reset();
        shared->edit_socket.reset();
    }

    // Handles what was posted, in order, until nothing is left.
    void drain() {
        for (;;) {
            std::deque<ShellEvent> events;
            {
                std::lock_guard lock(mutex_);
                events.swap(posted_);
            }
            if (events.empty()) return;
            for (auto& e : events)
                app->handle(LoopEvent{std::move(e)});
        }
    }

    // Drains until `done` holds (events may come from the socket's threads); false on time out.
    bool drain_until(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            drain();
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(10),
                              [&] { return !posted_.empty(); });
        }
    }

    void ipc(WindowId id, std::string method, Json params = Json::object()) {
        app->handle(LoopEvent{ShellEvent{ev::Ipc{id, {std::move(method), std::move(params)}}}});
        drain();
    }

    std::shared_ptr<ShellShared> shared;
    FakeLayer layer;
    std::unique_ptr<ShellApp> app;
    std::vector<std::string> opened;
    kv::Status<> open_result = kv::ok();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ShellEvent> posted_;
};

}  // namespace kv::shell::test
