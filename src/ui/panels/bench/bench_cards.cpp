// The Input card re-rendered over an engine listing 64 input devices, one of 256 channels, beside
// two floors (the same rows and every option entry drawn as plain elements without handlers; the
// rows alone, as a card with its lists closed shows them); and one setting edit's round trip
// through the link to a scripted engine and back as its State.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dravik/dravik.hpp"
#include "dravik/testing/counting_sink.hpp"
#include "dravik/testing/test_app.hpp"
#include "proto/to_ui.hpp"
#include "shared-ui/dropdown.hpp"
#include "shared-ui/tooltip.hpp"
#include "ui/link/commands.hpp"
#include "ui/link/hook.hpp"
#include "ui/link/testing/fake_engine.hpp"
#include "ui/panels/input_cards.hpp"
#include "ui/state/setters.hpp"
#include "util/process.hpp"

namespace {

using namespace kv;
using namespace kv::ui;
using dravik::el;
using dravik::Node;
using dravik::text;

constexpr int kDevices = 64;

// 64 devices of one host; the chosen one has 256 channels at 48 kHz, the others 2.
proto::State sixty_four_devices() {
    proto::State s;
    std::vector<proto::AudioDevice> devices;
    for (int i = 0; i < kDevices; ++i) {
        const std::uint16_t n = i == kDevices - 1 ? 256 : 2;
        devices.push_back({"pulse:dev" + std::to_string(i),
                           "Device " + std::to_string(i),
                           n,
                           {{44100, n}, {48000, n}, {96000, n}}});
    }
    s.inputs = {{"PulseAudio", devices}, {"ALSA", {}}};
    s.settings.host = "PulseAudio";
    s.settings.device = devices.back().id;
    s.settings.device_name = devices.back().name;
    s.mic_cals = {"umik.txt", "ecm8000.txt"};
    return s;
}

std::optional<link::EngineLink> g_link;
std::optional<link::FramesReceiver> g_frames;
std::optional<dravik::Signal<int>> g_tick;

void provide_layers() {
    dravik::provide_context(dravik::use_store([] { return shared_ui::TooltipState{}; }));
    dravik::provide_context(
        dravik::use_signal([] { return std::optional<shared_ui::OpenDropdown>(); }));
}

Node card_root() {
    static const proto::State state = sixty_four_devices();
    auto& link = dravik::use_hook<std::optional<link::EngineLink>>([] {
        return link::init_link_state(&state, link::status::Connected{1, false, false}, *g_frames);
    });
    g_link = link;
    provide_layers();
    return dravik::component(
        panels::input_card,
        panels::InputCardProps{*link, dravik::Callback<>(), dravik::Callback<std::string>(), false},
        "input_card");
}

// The card's rows and every entry of its lists as plain elements: what the card would be with
// no components, handlers or option records.
Node plain_root() {
    static const proto::State state = sixty_four_devices();
    auto tick = dravik::use_signal([] { return 0; });
    g_tick = tick;
    const int mic = tick.read() % 2;
    const auto list_row = [](std::string label, std::string current,
                             const std::vector<std::string>& entries) {
        Node list = el("div").attr("class", "list");
        for (const auto& e : entries)
            list.child(el("div").attr("class", "entry").child(text(e)));
        return el("div")
            .attr("class", "row")
            .child(el("div").attr("class", "label").child(text(std::move(label))))
            .child(el("button").attr("class", "button").child(text(std::move(current))))
            .child(std::move(list));
    };
    std::vector<std::string> devices, channels, refs,
        rates{"44100 Hz", "48000 Hz", "88200 Hz", "96000 Hz", "176400 Hz", "192000 Hz"};
    for (const auto& d : state.inputs[0].second)
        devices.push_back(d.name);
    for (int i = 0; i < 256; ++i)
        channels.push_back("Ch " + std::to_string(i + 1));
    refs = channels;
    refs.push_back("Generator");
    return el("div")
        .attr("class", "kv-card")
        .child(list_row("Driver", "PulseAudio", {"PulseAudio", "ALSA"}))
        .child(list_row("Device", devices.back(), devices))
        .child(list_row("Mic", "Ch " + std::to_string(mic + 1), channels))
        .child(list_row("Mic polarity", "Normal", {}))
        .child(list_row("Ref", "Ch 2", refs))
        .child(list_row("Rate", "48000 Hz", rates))
        .child(list_row("Mic cal", "None", {"None", "umik.txt", "ecm8000.txt", "Add file…"}));
}

// Only the rows the card draws while its lists are closed, as plain elements: the floor of what
// a render of the card puts on the page, where the plain list above also draws every entry.
Node plain_rows_root() {
    auto tick = dravik::use_signal([] { return 0; });
    g_tick = tick;
    const int mic = tick.read() % 2;
    const auto r = [](std::string label, std::string current) {
        return el("div")
            .attr("class", "row")
            .child(el("div").attr("class", "label").child(text(std::move(label))))
            .child(el("button").attr("class", "button").child(text(std::move(current))));
    };
    return el("div")
        .attr("class", "kv-card")
        .child(r("Driver", "PulseAudio"))
        .child(r("Device", "Device 63"))
        .child(r("Mic", "Ch " + std::to_string(mic + 1)))
        .child(r("Mic polarity", "Normal"))
        .child(r("Ref", "Ch 2"))
        .child(r("Rate", "48000 Hz"))
        .child(r("Mic cal", "None"));
}

// Re-renders a tree of plain elements once per round, as the card is re-rendered.
void render_plain(benchmark::State& state, dravik::Node (*root)()) {
    dravik::VirtualDom dom(root);
    dom.set_clock(std::make_shared<dravik::VirtualClock>());
    dravik::test::CountingSink sink;
    dom.rebuild(sink);
    for (auto _ : state) {
        dom.in_scope(dom.root_scope(), [&] { g_tick->set(g_tick->peek() + 1); });
        dom.render_immediate(sink);
    }
    g_tick.reset();
}

void BM_PlainRowsRender(benchmark::State& state) {
    render_plain(state, plain_rows_root);
}
BENCHMARK(BM_PlainRowsRender)->Unit(benchmark::kMicrosecond);

void BM_InputCardRender64(benchmark::State& state) {
    auto [in, out] = dravik::watch<proto::Frames>(proto::Frames{});
    g_frames = std::move(out);
    {
        dravik::VirtualDom dom(card_root);
        dom.set_clock(std::make_shared<dravik::VirtualClock>());
        dravik::test::CountingSink sink;
        dom.rebuild(sink);
        std::uint64_t channel = 0;
        for (auto _ : state) {
            channel ^= 1;
            // The engine's next settings: another microphone channel.
            dom.in_scope(dom.root_scope(), [&] {
                g_link->settings.update(
                    [&](settings::EngineSettings& s) { s.mic_channel = channel; });
            });
            dom.render_immediate(sink);
        }
        if (sink.count == 0) state.SkipWithError("the card did not render the change");
        g_link.reset();
    }
    g_frames.reset();
    state.SetItemsProcessed(state.iterations() * (kDevices + 256));
}
BENCHMARK(BM_InputCardRender64)->Unit(benchmark::kMicrosecond);

void BM_PlainListRender64(benchmark::State& state) {
    render_plain(state, plain_root);
    state.SetItemsProcessed(state.iterations() * (kDevices + 256));
}
BENCHMARK(BM_PlainListRender64)->Unit(benchmark::kMicrosecond);

// ---- A setter's round trip

std::optional<link::EngineLink> rt_link;
std::uint16_t rt_port = 0;

Node link_root() {
    link::LinkConfig config;
    config.probe.port = rt_port;
    config.spawn_supervisor = [] {};
    rt_link = link::use_engine_link(config);
    return dravik::placeholder();
}

// The engine: answers every SetSettings with its whole State carrying those settings.
void echo_engine(std::shared_ptr<link::test::FakeClient> client, proto::State state,
                 const std::atomic<bool>& stop) {
    while (!stop) {
        auto command = client->read_command(std::chrono::milliseconds(50));
        if (!command) continue;
        if (auto* set = std::get_if<proto::cmd::SetSettings>(&*command)) {
            state.settings = set->settings;
            client->send(proto::ToUi(state));
        }
    }
}

// Runs the window until `done`, for at most 5 s.
bool pump(dravik::test::TestApp& app, const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < limit)
        app.update();
    return done();
}

void BM_SetterRoundTrip(benchmark::State& state) {
    link::detail::reset_process_link_for_tests();
    link::test::FakeEngine engine;
    rt_port = engine.port();
    const proto::State engine_state = sixty_four_devices();
    std::shared_ptr<link::test::FakeClient> client;
    std::thread greet([&] {
        client = engine.next();
        if (client)
            client->send(link::test::hello_line(build_stamp()) +
                         link::test::line_of(proto::ToUi(engine_state)));
    });
    {
        dravik::test::TestApp app(link_root);
        greet.join();
        // Connected, with the engine's greeting adopted.
        const bool up =
            client && pump(app, [&] {
                const auto& held = rt_link->state.peek();
                return link::link_connected.load() && held && held->inputs == engine_state.inputs;
            });
        std::atomic<bool> stop{false};
        std::thread echo;
        if (!up) {
            state.SkipWithError("the link did not connect");
        } else {
            echo = std::thread(echo_engine, client, engine_state, std::cref(stop));
        }
        std::uint64_t channel = 0;
        for (auto _ : state) {
            if (!up) break;
            channel ^= 1;
            app.dom.in_scope(app.dom.root_scope(),
                             [&] { state::set_mic_channel(rt_link->settings, false, channel); });
            // Until the engine's State carrying the change is the window's.
            if (!pump(app, [&] {
                    const auto& held = rt_link->state.peek();
                    return held && held->settings.mic_channel == channel;
                })) {
                state.SkipWithError("no echo within 5 s");
                break;
            }
        }
        stop = true;
        if (echo.joinable()) echo.join();
        rt_link.reset();
    }
    link::detail::reset_process_link_for_tests();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetterRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
