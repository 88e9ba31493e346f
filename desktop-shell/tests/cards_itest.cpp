// The Config tab's cards end to end: the real engine on the private PulseAudio daemon with two
// null sinks (a third loaded, and the chosen one unloaded, while the window runs), the window's
// root in this process's shell, its cards clicked in the real page, and a second client of the
// engine watching what the window's choices make the engine publish. Screenshots of the tab in
// both themes go beside the test log. A test here: only the shell may include the window and the
// shell together.
#include <arpa/inet.h>
#include <cairo.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop-shell/gtk_window.hpp"
#include "desktop-shell/testing/live_window.hpp"
#include "desktop-shell/testing/web_view.hpp"
#include "proto/to_ui.hpp"

namespace kv::shell {
namespace {

using namespace std::chrono_literals;

// Another client of the engine: keeps every line but the frames, in order.
class Observer {
  public:
    Observer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(27430);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (connected_) thread_ = std::thread([this] { read_lines(); });
    }
    ~Observer() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    bool connected() const { return connected_; }
    std::vector<proto::ToUi> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }
    // The settings of every Settings delta from the `from`-th message on.
    std::vector<settings::EngineSettings> settings_since(std::size_t from) {
        std::vector<settings::EngineSettings> out;
        const auto all = seen();
        for (std::size_t i = from; i < all.size(); ++i)
            if (const auto* d = std::get_if<proto::to_ui::Delta>(&all[i]))
                if (const auto* s = std::get_if<proto::delta::Settings>(&d->delta))
                    out.push_back(s->settings);
        return out;
    }
    std::optional<proto::State> first_state() {
        for (const auto& m : seen())
            if (const auto* s = std::get_if<proto::State>(&m)) return *s;
        return std::nullopt;
    }

  private:
    void read_lines() {
        std::string buffer;
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                const std::string_view line(buffer.data() + start, end - start);
                if (line.starts_with("Frames")) continue;
                auto message = proto::ToUi::from_line(line);
                if (!message) continue;
                std::lock_guard lock(mu_);
                seen_.push_back(std::move(*message));
            }
            buffer.erase(0, start);
        }
    }

    int fd_ = -1;
    bool connected_ = false;
    std::mutex mu_;
    std::vector<proto::ToUi> seen_;
    std::thread thread_;
};

// Finds a card by its title and a row by its label, in the page.
const std::string kRow =
    "const row = (card, label) => { const c = [...document.querySelectorAll('.kv-card')].find("
    "c => { const n = c.querySelector(':scope > .folder.static .name'); return n && "
    "n.textContent === card; }); if (!c) return null; return [...c.querySelectorAll(':scope > "
    ".row')].find(r => r.firstChild.textContent === label) || null; }; ";

// The second sink's name: longer than any pane is wide, with nowhere to break it.
constexpr const char* kLongName = "kv_second_USB_Multichannel_Audio_Interface_Analog_Surround_71";

class ConfigCards : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string problem = rig.set_up(KV_KARVELT);
        ASSERT_TRUE(problem.empty()) << problem;
        fixture = rig.fixture.get();
        w = rig.window;
        second_ = test::pactl(
            "load-module module-null-sink sink_name=kv_second format=float32le channels=2 "
            "rate=96000 norewinds=1 sink_properties=device.description=" +
            std::string(kLongName));
        ASSERT_TRUE(second_) << "no second null sink";
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "engine log:\n%s\n", rig.ended_engine_log().c_str());
        for (auto* m : {&second_, &third_})
            if (*m) test::pactl("unload-module " + std::to_string(std::stoul(**m)));
    }

    Json page(const std::string& body) {
        auto r = fixture->eval(body);
        EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error());
        return r ? *r : Json();
    }
    static std::string js(const std::string& text) { return Json(text).dump(); }

    // The text a row's control shows.
    std::string shown(const std::string& card, const std::string& label) {
        auto r = page(kRow + "const r = row(" + js(card) + ", " + js(label) +
                      "); return r ? r.children[1].textContent : null;");
        return r.is_string() ? r.get<std::string>() : std::string();
    }
    // Opens a row's list as a click does; its entries' texts.
    std::vector<std::string> open_list(const std::string& card, const std::string& label) {
        close_list();
        page(kRow + "row(" + js(card) + ", " + js(label) + ").querySelector('button').click();");
        EXPECT_TRUE(fixture->page_until(
            "return !!document.querySelector('.dropdown-global .dropdown-link');", 5s))
            << label;
        return test::strings(page(
            "return [...document.querySelectorAll('.dropdown-global .dropdown-link')].map(e => "
            "e.textContent);"));
    }
    void close_list() {
        page("const o = document.querySelector('.dropdown-global-overlay'); if (o) o.click();");
        fixture->page_until("return !document.querySelector('.dropdown-global-overlay');", 5s);
    }
    // Clicks the first entry of the open list whose text holds `part`.
    void choose(const std::string& part) {
        ASSERT_EQ(page("const e = [...document.querySelectorAll('.dropdown-global .dropdown-link')]"
                       ".find(e => e.textContent.includes(" +
                       js(part) + ")); if (!e) return false; e.click(); return true;"),
                  true)
            << part;
    }
    static bool holds(const std::vector<std::string>& list, const std::string& part) {
        for (const auto& e : list)
            if (e.find(part) != std::string::npos) return true;
        return false;
    }
    // The Settings deltas the engine published after the `from`-th message, once they have
    // stopped coming for a moment.
    std::vector<settings::EngineSettings> published(Observer& o, std::size_t from) {
        fixture->wait([&] { return !o.settings_since(from).empty(); }, 10s);
        fixture->settle(800ms);
        return o.settings_since(from);
    }

    void screenshots(const std::string& state) {
        const std::string body_class = page("return document.body.className;").get<std::string>();
        for (const char* theme : {"dark", "light"}) {
            page(std::string("document.body.className = '") + theme + " ui-tiny';");
            fixture->settle(400ms);
            const std::string path =
                std::string(KV_CARDS_SHOTS) + "/cards_" + state + "_" + theme + ".png";
            const auto shot = test::save_snapshot(*fixture, test::webkit_view(*w), path);
            EXPECT_TRUE(shot) << state << ": " << (shot ? "" : shot.error());
        }
        page("document.body.className = " + js(body_class) + ";");
        fixture->settle(200ms);
    }

    test::LiveWindowRig rig;
    test::ShellFixture* fixture = nullptr;
    WebviewInstance* w = nullptr;
    std::optional<std::string> second_, third_;
};

TEST_F(ConfigCards, TheInputCardFollowsTheSoundServerAndItsChoicesReachTheEngine) {
    const std::string problem = rig.start_engine();
    ASSERT_TRUE(problem.empty()) << problem;
    ASSERT_TRUE(
        fixture->page_until("return !document.querySelector('[data-pane=right].offline');", 30s))
        << "the window never connected";
    Observer watch;
    ASSERT_TRUE(watch.connected());
    ASSERT_TRUE(fixture->wait([&] { return watch.first_state().has_value(); }, 10s));
    screenshots("config");

    // Both sinks' monitors are on offer.
    auto devices = open_list("Input", "Device");
    EXPECT_TRUE(holds(devices, "kv_live")) << ::testing::PrintToString(devices);
    EXPECT_TRUE(holds(devices, "kv_second")) << ::testing::PrintToString(devices);

    // Each choice: one SetSettings, published once by the engine.
    std::size_t mark = watch.seen().size();
    // The open list shows the long name whole, inside the window.
    const Json open = page(
        "const l = document.querySelector('.dropdown-global'); const r = "
        "l.getBoundingClientRect(); "
        "return {right: r.right, width: window.innerWidth, cut: [...l.querySelectorAll('.label')]"
        ".filter(e => e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1)"
        ".map(e => e.textContent)};");
    EXPECT_LE(open["right"].get<double>(), open["width"].get<double>()) << open.dump();
    EXPECT_TRUE(open["cut"].empty()) << open.dump();
    choose("kv_second");
    auto sets = published(watch, mark);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].device, "pulse:kv_second.monitor");
    // Chosen, it is cut in its row (at most two lines), and there the only text cut.
    ASSERT_TRUE(fixture->page_until(kRow + "const r = row('Input', 'Device'); return !!r && "
                                           "r.children[1].textContent.includes('kv_second');",
                                    5s));
    const Json cut = page(test::kCutTexts);
    ASSERT_TRUE(cut.is_array() && cut.size() == 1u) << cut.dump();
    EXPECT_NE(cut[0].get<std::string>().find("Monitor of kv_second_USB"), std::string::npos)
        << cut.dump();

    mark = watch.seen().size();
    open_list("Input", "Mic");
    choose("Ch 2");
    sets = published(watch, mark);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].mic_channel, 1u);

    mark = watch.seen().size();
    open_list("Input", "Rate");
    choose("96000");
    sets = published(watch, mark);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].sample_rate, 96000u);

    // The engine's State for the next client carries all three.
    {
        Observer next;
        ASSERT_TRUE(fixture->wait([&] { return next.first_state().has_value(); }, 10s));
        const auto held = next.first_state()->settings;
        EXPECT_EQ(held.device, "pulse:kv_second.monitor");
        EXPECT_EQ(held.mic_channel, 1u);
        EXPECT_EQ(held.sample_rate, 96000u);
    }
    EXPECT_EQ(shown("Input", "Rate"), "96000 Hz");
    close_list();

    // A sink loaded while the window runs is on offer within 2 s.
    third_ = test::pactl(
        "load-module module-null-sink sink_name=kv_third format=float32le channels=2 rate=48000 "
        "norewinds=1 sink_properties=device.description=kv_third");
    ASSERT_TRUE(third_);
    const auto loaded = std::chrono::steady_clock::now();
    bool listed = false;
    while (!listed && std::chrono::steady_clock::now() - loaded < 5s) {
        listed = holds(open_list("Input", "Device"), "kv_third");
        close_list();
    }
    ASSERT_TRUE(listed) << "the third sink never showed";
    EXPECT_LE(std::chrono::steady_clock::now() - loaded, 2s);

    // A run on the chosen monitor; then the sink goes away.
    // Run is the transport's last button.
    page("const b = document.querySelectorAll('.kv-transport button'); b[b.length - 1].click();");
    ASSERT_TRUE(fixture->page_until(
        "return !!document.querySelector('.kv-transport .button.toggled');", 15s))
        << "the run did not start";
    screenshots("running");
    test::pactl("unload-module " + std::to_string(std::stoul(*second_)));
    second_.reset();
    ASSERT_TRUE(fixture->page_until(kRow + "const r = row('Input', 'Device'); return !!r && "
                                           "r.children[1].textContent.endsWith('(unplugged)');",
                                    10s))
        << shown("Input", "Device");
    EXPECT_TRUE(fixture->page_until(
        "return !document.querySelector('.kv-transport .button.toggled');", 10s))
        << "the run did not stop";
    // The engine's word on it stands in the status line, as a warning.
    EXPECT_TRUE(
        fixture->page_until("const s = document.querySelector('.kv-status.warn .msg'); "
                            "return !!s && s.textContent.length > 0;",
                            10s))
        << page("return document.querySelector('.kv-status').outerHTML;").dump();
    std::fprintf(
        stderr, "status after the unplug: %s\n",
        page("return document.querySelector('.kv-status .msg').textContent;").dump().c_str());
    EXPECT_EQ(open_list("Input", "Mic").size(), 2u) << "an unplugged device offers two channels";
    close_list();
    screenshots("unplugged");
}

}  // namespace
}  // namespace kv::shell
