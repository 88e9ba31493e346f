// The setting edits of the window's controls: each one's clamps and side effects on the engine's
// settings, what is sent, and the locked drawing level.
#include "ui/state/setters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_app.hpp"
#include "ui/link/commands.hpp"

namespace kv::ui::state {
namespace {

using settings::EngineSettings;

std::optional<link::EngineLink> g_link;
std::optional<link::FramesReceiver> g_frames;
std::optional<Signal<std::optional<LockedLevel>>> g_locked;

dravik::Node root() {
    proto::State state;
    g_link = link::init_link_state(&state, link::status::Connected{1, false, false}, *g_frames);
    g_locked = dravik::use_signal([] { return std::optional<LockedLevel>(); });
    return dravik::placeholder();
}

class Setters : public ::testing::Test {
  protected:
    Setters() {
        link::detail::reset_process_link_for_tests();
        auto [in, out] = dravik::watch<proto::Frames>(proto::Frames{});
        frames_in = std::make_unique<dravik::WatchSender<proto::Frames>>(std::move(in));
        g_frames = std::move(out);
        app = std::make_unique<dravik::test::TestApp>(root);
        auto [sender, receiver] = dravik::mpsc<link::LinkMessage>();
        EXPECT_TRUE(link::install_command_queue(std::move(sender)));
        queue.emplace(std::move(receiver));
        link::link_connected.store(true);
    }
    ~Setters() override {
        app.reset();
        g_link.reset();
        g_frames.reset();
        g_locked.reset();
        link::detail::reset_process_link_for_tests();
    }

    void on_ui(const std::function<void()>& f) {
        app->dom.in_scope(app->dom.root_scope(), f);
        app->update();
    }
    // The settings of every SetSettings queued since the last call.
    std::vector<EngineSettings> sent() {
        std::vector<EngineSettings> out;
        while (auto m = queue->try_recv()) {
            const auto* c = std::get_if<proto::Command>(&*m);
            if (c && std::holds_alternative<proto::cmd::SetSettings>(*c))
                out.push_back(std::get<proto::cmd::SetSettings>(*c).settings);
        }
        return out;
    }
    const link::SettingsStore& store() { return g_link->settings; }

    std::unique_ptr<dravik::WatchSender<proto::Frames>> frames_in;
    std::unique_ptr<dravik::test::TestApp> app;
    std::optional<link::CommandReceiver> queue;
};

TEST_F(Setters, EachEditsItsFieldsWithItsClampsAndSideEffects) {
    using Edit = std::function<void(EngineSettings&)>;
    using Write = std::function<void(const link::SettingsStore&)>;
    struct Case {
        std::string what;
        Edit before;  // from the defaults
        Write write;
        Edit expected;  // from `before`; nothing sent when the result equals `before`
    };
    const Edit none = [](EngineSettings&) {};
    const auto channels = [](std::uint64_t mic, std::uint64_t ref) {
        return [=](EngineSettings& s) {
            s.mic_channel = mic;
            s.ref_channel = ref;
            s.spl_input.mic_channel = mic;
        };
    };
    const auto outs = [](std::vector<std::uint64_t> list) {
        return [list](EngineSettings& s) { s.out_channels = list; };
    };
    const auto then = [](Edit a, Edit b) {
        return [a, b](EngineSettings& s) {
            a(s);
            b(s);
        };
    };
    const DeviceChoice card{"pulse:card", "Card"};
    const std::vector<Case> cases = {
        {"a host with devices takes its first; the transfer view drops the output",
         [](EngineSettings& s) { s.out_device = "pulse:out"; },
         [&](auto& st) { set_input_host(st, false, "PulseAudio", card); },
         [](EngineSettings& s) {
             s.host = "PulseAudio";
             s.device = "pulse:card";
             s.device_name = "Card";
             s.out_device.clear();
         }},
        {"a host without devices empties the device", [](EngineSettings& s) { s.device = "x"; },
         [](auto& st) { set_input_host(st, false, "ALSA", std::nullopt); },
         [](EngineSettings& s) {
             s.host = "ALSA";
             s.device.clear();
             s.device_name.clear();
         }},
        {"the meter's host leaves the output alone",
         [](EngineSettings& s) { s.out_device = "pulse:out"; },
         [&](auto& st) { set_input_host(st, true, "ALSA", card); },
         [](EngineSettings& s) {
             s.spl_input.host = "ALSA";
             s.spl_input.device = "pulse:card";
             s.spl_input.device_name = "Card";
         }},
        {"a two-channel device lowers mic 5 and ref 3 to 1", channels(5, 3),
         [&](auto& st) { set_input_device(st, false, card, 2); },
         [](EngineSettings& s) {
             s.device = "pulse:card";
             s.device_name = "Card";
             s.mic_channel = 1;
             s.ref_channel = 1;
         }},
        {"a device of no channels gives channel 0", channels(5, 3),
         [&](auto& st) { set_input_device(st, false, card, 0); },
         [](EngineSettings& s) {
             s.device = "pulse:card";
             s.device_name = "Card";
             s.mic_channel = 0;
             s.ref_channel = 0;
         }},
        {"the meter's device leaves the reference alone", channels(5, 3),
         [&](auto& st) { set_input_device(st, true, card, 2); },
         [](EngineSettings& s) {
             s.spl_input.device = "pulse:card";
             s.spl_input.device_name = "Card";
             s.spl_input.mic_channel = 1;
         }},
        {"the mic channel is taken as it comes", none,
         [](auto& st) { set_mic_channel(st, false, 7); },
         [](EngineSettings& s) { s.mic_channel = 7; }},
        {"96 kHz with two channels there: mic 5 and ref 3 to 1, outputs 2 and up dropped",
         then(channels(5, 3), outs({0, 1, 2, 5})),
         [](auto& st) { set_sample_rate(st, false, 96000, 1, 2u); },
         [](EngineSettings& s) {
             s.sample_rate = 96000;
             s.mic_channel = 1;
             s.ref_channel = 1;
             s.out_channels = {0, 1};
         }},
        {"an unknown output keeps its ticks at a new rate", outs({0, 5}),
         [](auto& st) { set_sample_rate(st, false, 96000, std::nullopt, std::nullopt); },
         [](EngineSettings& s) {
             s.sample_rate = 96000;
             s.out_channels = {0, 5};
         }},
        {"a rate on an unknown device limits nothing", channels(5, 3),
         [](auto& st) { set_sample_rate(st, false, 44100, std::nullopt); },
         [](EngineSettings& s) { s.sample_rate = 44100; }},
        {"the meter's rate keeps the transfer input and outputs", then(channels(5, 3), outs({3})),
         [](auto& st) { set_sample_rate(st, true, 192000, 0, 2u); },
         [](EngineSettings& s) {
             s.spl_input.sample_rate = 192000;
             s.spl_input.mic_channel = 0;
         }},
        {"a calibration of the meter's input", none,
         [](auto& st) { set_mic_calibration(st, true, "umik.txt"); },
         [](EngineSettings& s) { s.spl_input.mic_cal_path = "umik.txt"; }},
        {"polarity", none, [](auto& st) { toggle_mic_invert(st); },
         [](EngineSettings& s) { s.mic_invert = true; }},
        {"the generator as reference keeps the channel", channels(0, 3),
         [](auto& st) { set_ref_input(st, true, 9); },
         [](EngineSettings& s) { s.ref_internal = true; }},
        {"a channel as reference clears the generator",
         [](EngineSettings& s) { s.ref_internal = true; },
         [](auto& st) { set_ref_input(st, false, 4); },
         [](EngineSettings& s) {
             s.ref_internal = false;
             s.ref_channel = 4;
         }},
        {"a two-channel output keeps 0 and 1 of 0, 1, 3", outs({0, 1, 3}),
         [](auto& st) { set_out_device(st, "pulse:out", 2u); },
         [](EngineSettings& s) {
             s.out_device = "pulse:out";
             s.out_channels = {0, 1};
         }},
        {"an unknown output keeps every channel", outs({0, 1, 3}),
         [](auto& st) { set_out_device(st, "", std::nullopt); }, none},
        {"ticking 3 of 1, 4", outs({1, 4}), [](auto& st) { toggle_out_channel(st, 3); },
         outs({1, 3, 4})},
        {"unticking 4 of 1, 3, 4", outs({1, 3, 4}), [](auto& st) { toggle_out_channel(st, 4); },
         outs({1, 3})},
        {"signal", none, [](auto& st) { set_signal(st, tf::Signal::Pink); },
         [](EngineSettings& s) { s.signal = tf::Signal::Pink; }},
        {"sine 25000 Hz stores 20000", none, [](auto& st) { set_sine_hz(st, 25000.0); },
         [](EngineSettings& s) { s.sine_hz = 20000.0f; }},
        {"sine 5 Hz stores 10", none, [](auto& st) { set_sine_hz(st, 5.0); },
         [](EngineSettings& s) { s.sine_hz = 10.0f; }},
        {"a sweep of 60 s stores 30", none, [](auto& st) { set_sweep_secs(st, 60.0); },
         [](EngineSettings& s) { s.sweep_secs = 30.0f; }},
        {"a sweep of 0.1 s stores 0.5", none, [](auto& st) { set_sweep_secs(st, 0.1); },
         [](EngineSettings& s) { s.sweep_secs = 0.5f; }},
        {"+3 dBFS stores 0", none, [](auto& st) { set_gen_db(st, 3.0); },
         [](EngineSettings& s) { s.gen_db = 0.0f; }},
        {"-80 dBFS stores -60", none, [](auto& st) { set_gen_db(st, -80.0); },
         [](EngineSettings& s) { s.gen_db = -60.0f; }},
        {"a NaN level changes nothing", none,
         [](auto& st) { set_gen_db(st, std::numeric_limits<double>::quiet_NaN()); }, none},
        {"FFT", none, [](auto& st) { set_spl_fft(st, 32768); },
         [](EngineSettings& s) { s.spl_fft = 32768; }},
        {"averaging", none, [](auto& st) { set_average_secs(st, 10.0f); },
         [](EngineSettings& s) { s.average_secs = 10.0f; }},
        {"gate", none, [](auto& st) { set_coherence_threshold(st, 0.3f); },
         [](EngineSettings& s) { s.coherence_threshold = 0.3f; }},
        {"the value already set sends nothing", none, [](auto& st) { set_spl_fft(st, 8192); },
         none},
    };
    for (const Case& c : cases) {
        EngineSettings before;
        c.before(before);
        EngineSettings expected = before;
        c.expected(expected);
        on_ui([&] { store().set(before); });
        on_ui([&] { c.write(store()); });
        EXPECT_EQ(store().peek(), expected) << c.what;
        const auto out = sent();
        if (expected == before) {
            EXPECT_TRUE(out.empty()) << c.what;
        } else {
            ASSERT_EQ(out.size(), 1u) << c.what;
            EXPECT_EQ(out[0], expected) << c.what;
        }
    }
}

TEST_F(Setters, NothingChangesWhileTheLinkIsDown) {
    link::link_connected.store(false);
    on_ui([&] {
        set_sine_hz(store(), 440.0);
        toggle_out_channel(store(), 3);
        set_input_host(store(), false, "ALSA", std::nullopt);
    });
    EXPECT_EQ(store().peek(), EngineSettings{});
    EXPECT_TRUE(sent().empty());
}

TEST(DeviceChannels, TheRatesCountElseTheDefaultAndNeverPast256) {
    const proto::AudioDevice card{"alsa:madi", "MADI", 64, {{48000, 64}, {96000, 32}}};
    EXPECT_EQ(channel_count(card, 96000), 32u);
    EXPECT_EQ(channel_count(card, 44100), 64u);
    const proto::AudioDevice wild{"alsa:wild", "Wild", 65535, {{48000, 60000}}};
    EXPECT_EQ(channel_count(wild, 48000), kMaxChannels);
    EXPECT_EQ(channel_count(wild, 44100), kMaxChannels);
    EXPECT_EQ(last_channel(0), 0u);
    EXPECT_EQ(last_channel(2), 1u);

    const proto::DeviceList list = {{"ALSA", {card}}, {"PulseAudio", {wild}}};
    EXPECT_EQ(find_device(list, "PulseAudio", "alsa:wild"), &list[1].second[0]);
    EXPECT_EQ(find_device(list, "ALSA", "alsa:wild"), nullptr) << "the host's own devices only";
    EXPECT_EQ(host_devices(list, "JACK"), nullptr);
}

TEST_F(Setters, TheOffsetMovesOnlyALockedLevelAndStaysWithinSixtyDecibels) {
    on_ui([&] { set_locked_offset(*g_locked, 3.5); });
    EXPECT_EQ(g_locked->peek(), std::nullopt) << "not locked: nothing";
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, float>> typed = {
        {-12.5, -12.5f},      {60.0, 60.0f}, {-250.5, -60.0f}, {1e39, 60.0f},
        {std::nan(""), 2.0f}, {kInf, 2.0f},  {-kInf, 2.0f},
    };
    for (const auto& [value, stored] : typed) {
        on_ui([&] { g_locked->set(LockedLevel{87.5f, 2.0f}); });
        on_ui([&] { set_locked_offset(*g_locked, value); });
        EXPECT_EQ(g_locked->peek(), (LockedLevel{87.5f, stored})) << value;
    }
    EXPECT_TRUE(sent().empty()) << "the lock is the window's own";
}

}  // namespace
}  // namespace kv::ui::state
