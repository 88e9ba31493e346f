// The resend end to end: the window task, the real pool for blocking work and the real exchange
// against a console on 127.0.0.1's console port, decoded and answered by liblo (an OSC
// implementation that is not ours). Runs in a network namespace of its own, so the port is free.
#include <gtest/gtest.h>
#include <lo/lo.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_app.hpp"
#include "ui/panels/exports.hpp"

namespace kv::ui::panels {
namespace {

using namespace std::chrono_literals;
using project::Parts;
using project::Route;
using project::Source;
using project::WingDest;

// Answers "OK" to the texts of channel 1 and stays silent to everything else.
class Console {
  public:
    Console() {
        server_ = lo_server_new_with_proto("2223", LO_UDP, nullptr);
        if (!server_) throw std::runtime_error("liblo server did not start on 2223");
        // A null path and a null type string match every message, so received() also shows texts
        // that nobody expected. The method is added before the thread starts to receive.
        lo_server_add_method(server_, nullptr, nullptr, &Console::on_message, this);
        thread_ = std::thread([this] {
            // Each receive waits 20 ms at most, so the thread soon sees stop_ and the destructor
            // does not hang.
            while (!stop_)
                lo_server_recv_noblock(server_, 20);
        });
    }
    ~Console() {
        stop_ = true;
        // The thread uses server_ until it ends, so it is joined before the server is freed.
        thread_.join();
        lo_server_free(server_);
    }
    std::vector<std::string> received() {
        std::lock_guard lock(mu_);
        return received_;
    }

  private:
    static int on_message(const char* path, const char* types, lo_arg** argv, int argc,
                          lo_message msg, void* self_) {
        auto* self = static_cast<Console*>(self_);
        // A text sent to the path / is kept as path, types and text, for example / s
        // /ch.1.in.set.inv=1. The argument is read as a string when it is the single one and its
        // type says so.
        std::string text = std::string(path) + " " + types;
        if (argc == 1 && types[0] == 's') text += std::string(" ") + &argv[0]->s;
        {
            std::lock_guard lock(self->mu_);
            self->received_.push_back(text);
        }
        // The dot after ch.1 keeps channels such as ch.12 out. The reply leaves from the server's
        // own socket, and thus from the port the text was sent to.
        if (text.starts_with("/ s /ch.1."))
            lo_send_from(lo_message_get_source(msg), self->server_, LO_TT_IMMEDIATE, "/", "s",
                         "OK");
        return 0;
    }

    lo_server server_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> received_;
};

std::optional<ExportContext> g_ctx;
boost::asio::thread_pool* g_pool = nullptr;
std::optional<link::FramesReceiver> g_frames;

dravik::Node root() {
    link::EngineLink link = link::init_link_state(nullptr, link::status::Connecting{}, *g_frames);
    auto selected = dravik::use_signal([] { return std::string(); });
    auto zone = dravik::use_signal([] { return std::optional<std::size_t>(); });
    auto store = dravik::use_store([] {
        settings::Settings s;
        s.wing_ip = "127.0.0.1";
        return s;
    });
    auto notice = dravik::use_signal([] { return std::string(); });
    // The context is kept from the first render, which gives the test the same signals the button
    // uses. The chooser is null because no file is saved here.
    if (!g_ctx)
        g_ctx = ExportContext{strip_context(link, selected, zone), store, notice, nullptr,
                              console_access(blocking_pool(*g_pool))};
    const ExportContext ctx = *g_ctx;
    return dravik::el("button")
        .on("click", [ctx](dravik::Event&) { resend_wing_routes(ctx); })
        .child(dravik::text("Send all"));
}

TEST(ExportActionsOnLoopback, ResendOfThreeRoutesThroughTheRealExchange) {
    Console console;
    boost::asio::thread_pool pool(2);
    g_pool = &pool;
    auto [frames_in, frames] = dravik::watch<proto::Frames>(proto::Frames{});
    g_frames.emplace(std::move(frames));
    // root reads g_pool and g_frames in its first render, so both are set before the app is made.
    dravik::test::TestApp app(root);

    const Parts polarity{false, false, false, false, false, false, true};
    const Parts nothing{false, false, false, false, false, false, false};
    Source main = Source::named("Main");
    // Main is inverted and Sub is not, which gives inv=1 for ch 1 and inv=0 for mtx 1. The bus 2
    // route has no part on, so it is reported without an exchange.
    main.invert = true;
    main.routes = {Route{"", polarity, WingDest{"ch 1"}}, Route{"", nothing, WingDest{"bus 2"}}};
    Source sub = Source::named("Sub");
    sub.routes = {Route{"", polarity, WingDest{"mtx 1"}}};
    g_ctx->strips.sources.set({"Main", "Sub"});
    g_ctx->strips.design.set({main, sub});
    app.update();

    const auto pressed = std::chrono::steady_clock::now();
    app.click(app.element("button", "Send all"));
    // The exchanges end on pool threads; update() lets the woken task go on here. The 10 s limit
    // turns a lost wake-up into a failed check instead of a hang.
    while (g_ctx->notice.peek().empty() && std::chrono::steady_clock::now() < pressed + 10s) {
        std::this_thread::sleep_for(5ms);
        app.update();
    }
    const auto took = std::chrono::steady_clock::now() - pressed;
    EXPECT_EQ(g_ctx->notice.peek(),
              "Wing ch 1: OK, bus 2: nothing selected to send, mtx 1: no reply from 127.0.0.1");
    EXPECT_EQ(console.received(),
              (std::vector<std::string>{"/ s /ch.1.in.set.inv=1", "/ s /mtx.1.in.set.inv=0"}));
    // The silent console holds the summary for its whole second.
    EXPECT_GE(took, 1s);
    // One silent route costs one second; ch 1 is answered at once and bus 2 does not wait, so the
    // whole stays well below 3 s.
    EXPECT_LT(took, 3s);

    pool.join();
    g_ctx.reset();
    g_frames.reset();
    g_pool = nullptr;
}

}  // namespace
}  // namespace kv::ui::panels
