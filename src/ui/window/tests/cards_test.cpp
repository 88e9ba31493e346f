// The right pane's setting cards in the real root, against a scripted engine: the option lists
// from the engine's device lists as they change, what each choice sends, the clamps and the rows
// that come and go.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "settings/window.hpp"
#include "shared-ui/dropdown.hpp"
#include "ui/panels/input_cards.hpp"
#include "ui/window/tests/card_harness.hpp"
#include "ui/window/tests/flows_harness.hpp"
#include "util/base64.hpp"
#include "util/testing/scratch.hpp"

namespace kv::ui::window::test {
namespace {

namespace fs = std::filesystem;
using settings::EngineSettings;

// Drives the right pane's cards through the mounted page and checks what reaches the engine and
// the window's state. Tests first publish engine state with engine_sets or engine_lists, then act
// through the harness's pick, type and press, then take the resulting command with next_settings,
// sent or command_of. Taking a command removes it, so each expected message has to be read before
// sends_nothing or the next expectation can mean anything. Settings of the window itself are
// checked in its state or by loading them again, since they send no command.
class Cards : public CardHarness {
  protected:
    // The base chooses what the root renders and start_cards then connects and mounts it, so a
    // derived fixture that changes `setup` must do so before it calls this.
    void SetUp() override {
        CardHarness::SetUp();
        start_cards();
    }
    // The engine publishes new settings, as after another client's change, having answered
    // every line the window sent (an older answer would not replace the window's own change).
    void engine_sets(const std::function<void(EngineSettings&)>& edit) {
        // The edit starts from what the window holds now, so earlier changes in the same test
        // carry over unless the edit assigns the whole struct.
        EngineSettings next = s().link.settings.peek();
        edit(next);
        client->send(link::test::delta_line(UINT32_MAX, proto::delta::Settings{next}));
        // A marker after it: once the window has it, the settings before it are applied too.
        const std::vector<std::string> marker{"Venue", std::to_string(++markers)};
        client->send(link::test::delta_line(UINT32_MAX, proto::delta::Projects{marker}));
        // Waiting for the settings themselves would not do: an edit that changes nothing would
        // satisfy the wait at once, with the message still on its way.
        ASSERT_TRUE(pump_until([&] { return s().link.projects.peek() == marker; }));
        // A fatal assertion in a helper returns from the helper only; the calling test runs on and
        // may report further failures that follow from this one.
        ASSERT_EQ(s().link.settings.peek(), next);
    }
    // Counted up on each call so that no two markers are equal. With a repeated marker the wait
    // would be met by the previous call's list, before the new settings had arrived.
    int markers = 0;
    // Both lists travel in one delta, so the wait looks at the inputs alone. A call that changes
    // only the outputs could find its condition met before the delta arrives; the callers here
    // change the inputs each time.
    void engine_lists(proto::DeviceList inputs, proto::DeviceList outputs) {
        ASSERT_TRUE(push(proto::delta::Devices{inputs, outputs},
                         [&] { return s().link.inputs.peek() == inputs; }));
    }
    // Cuts a long option list down to the part a test compares. A list shorter than n keeps its
    // length, so a missing option fails the comparison instead of being filled up with empty
    // pairs.
    Options first(Options all, std::size_t n) {
        all.resize(std::min(n, all.size()));
        return all;
    }
};

TEST_F(Cards, InputOptionsComeFromTheEnginesListsAndAnUnpluggedDeviceStaysMarked) {
    EXPECT_EQ(rows("Input"), (std::vector<std::string>{"Driver", "Device", "Mic", "Mic polarity",
                                                       "Ref", "Clocks", "Rate", "Mic cal"}));
    EXPECT_EQ(options("Input", "Driver"),
              (Options{{"PulseAudio", "PulseAudio"}, {"ALSA", "ALSA"}}));
    EXPECT_EQ(options("Input", "Device"),
              (Options{{"pulse:mon", "Monitor of Null"}, {"pulse:madi", "MADI"}}));
    EXPECT_EQ(shown("Input", "Device"), "MADI");
    // Option values are zero-based channel indexes and labels count from one, so the 64 channels
    // of MADI run from value 0, Ch 1, to value 63, Ch 64.
    const auto mics = options("Input", "Mic");
    ASSERT_EQ(mics.size(), 64u);
    EXPECT_EQ(mics.front(), (std::pair<std::string, std::string>{"0", "Ch 1"}));
    EXPECT_EQ(mics.back(), (std::pair<std::string, std::string>{"63", "Ch 64"}));
    // The reference list is the 64 channels plus one entry that is no channel: 64 + 1 = 65, with
    // the generator last and a word instead of an index as its value.
    const auto refs = options("Input", "Ref");
    ASSERT_EQ(refs.size(), 65u);
    EXPECT_EQ(refs.back(), (std::pair<std::string, std::string>{"gen", "Generator"}));
    EXPECT_EQ(shown("Input", "Ref"), "Ch 2");
    EXPECT_EQ(
        options("Input", "Clocks"),
        (Options{{"Auto", "Auto"}, {"One clock", "One clock"}, {"Two clocks", "Two clocks"}}));
    EXPECT_EQ(shown("Input", "Clocks"), "Auto");
    EXPECT_EQ(first(options("Input", "Rate"), 2),
              (Options{{"44100", "44100 Hz"}, {"48000", "48000 Hz"}}));

    // The card is unplugged: kept as the choice, marked, with two channels on offer.
    auto inputs = s().link.inputs.peek();
    // Removes pulse:madi, the last of the PulseAudio inputs, while the settings go on naming it.
    // The list no longer holds its name, but the settings still carry MADI as device_name.
    inputs[0].second.pop_back();
    engine_lists(inputs, s().link.outputs.peek());
    EXPECT_EQ(options("Input", "Device"),
              (Options{{"pulse:mon", "Monitor of Null"}, {"pulse:madi", "MADI (unplugged)"}}));
    EXPECT_EQ(shown("Input", "Device"), "MADI (unplugged)");
    EXPECT_EQ(options("Input", "Mic").size(), 2u);
    pick("Input", "Device", "pulse:madi");
    EXPECT_TRUE(sends_nothing()) << "the unplugged entry changes nothing";

    // Plugged in again: listed as itself.
    engine_lists(device_state().inputs, s().link.outputs.peek());
    EXPECT_EQ(shown("Input", "Device"), "MADI");
}

TEST_F(Cards, AnOpenListLeavesThePageAroundItAsItWas) {
    // The ids are taken before the list opens. If opening it replaced these elements with equal
    // ones, a lookup afterwards would still succeed, while the old ids would no longer be
    // attached.
    const auto main = *app->page.find("div", "class", "kv-main");
    const auto pane = *app->page.find("div", "data-pane", "right");
    const auto input = *card("Input");
    // The options helper would close the list again before the checks, so the list is opened this
    // way and left open.
    open_for_later("Input", "Driver");
    EXPECT_TRUE(app->page.find("div", "class", "dropdown-content dropdown-global"));
    for (auto id : {main, pane, input})
        EXPECT_TRUE(app->page.attached(id)) << "the layers come and go in their own places";
}

TEST_F(Cards, InputChoicesSendOneSetSettingsEach) {
    // One choice in the Input card: `before` prepares the engine's settings, `row` and `value`
    // name the pick, and `after` turns the prepared settings into the expected ones. The whole
    // struct is compared, so a field that changes without being named in `after` fails the case
    // too.
    struct Case {
        std::string what;
        std::function<void(EngineSettings&)> before;
        std::string row, value;
        std::function<void(EngineSettings&)> after;  // from `before`
    };
    // Builds an edit that puts the input on the ALSA card, which has 8 channels at 48 kHz and 2 at
    // 96 kHz. The inner lambda copies mic and ref, as it runs after this call has returned.
    const auto on_hw = [](std::uint64_t mic, std::uint64_t ref) {
        return [=](EngineSettings& e) {
            e.host = "ALSA";
            e.device = "alsa:hw";
            e.device_name = "HW";
            e.mic_channel = mic;
            e.ref_channel = ref;
        };
    };
    const std::vector<Case> cases = {
        {"a driver takes its first device and drops the output", [](EngineSettings&) {}, "Driver",
         "ALSA",
         [](EngineSettings& e) {
             e.host = "ALSA";
             e.device = "alsa:hw";
             e.device_name = "HW";
             // The chosen output belongs to PulseAudio, so it goes with the driver. The ticks in
             // out_channels are not touched, and mic and reference stay because the ALSA card has
             // those channels.
             e.out_device.clear();
         }},
        {"a two-channel device lowers mic 5 and ref 3",
         [](EngineSettings& e) {
             e.mic_channel = 5;
             e.ref_channel = 3;
         },
         "Device", "pulse:mon",
         [](EngineSettings& e) {
             e.device = "pulse:mon";
             e.device_name = "Monitor of Null";
             // Two channels have the indexes 0 and 1, so mic 5 and reference 3 both come down to
             // 1, the last channel, not to the first.
             e.mic_channel = 1;
             e.ref_channel = 1;
         }},
        {"mic channel", [](EngineSettings&) {}, "Mic", "7",
         [](EngineSettings& e) { e.mic_channel = 7; }},
        {"the generator as reference keeps channel 3", [](EngineSettings& e) { e.ref_channel = 3; },
         "Ref", "gen", [](EngineSettings& e) { e.ref_internal = true; }},
        {"a channel as reference again",
         [](EngineSettings& e) {
             e.ref_internal = true;
             e.ref_channel = 3;
         },
         "Ref", "4",
         [](EngineSettings& e) {
             // Picking a numbered channel does two things in one message: it turns the internal
             // reference off and replaces the stored channel 3 with 4.
             e.ref_internal = false;
             e.ref_channel = 4;
         }},
        {"96 kHz: mic 5 and ref 3 to 1 on a card with two channels there; an output the "
         "driver does not list keeps its ticks",
         [&](EngineSettings& e) {
             // The output is still pulse:madi-out while the driver is ALSA, whose outputs are not
             // listed. Tick 40 is above the 32 channels that card has at 96 kHz, so it would be
             // lost if the ticks were cut for an output of another driver.
             on_hw(5, 3)(e);
             e.out_channels = {0, 40};
         },
         "Rate", "96000",
         [](EngineSettings& e) {
             e.sample_rate = 96000;
             e.mic_channel = 1;
             e.ref_channel = 1;
         }},
        {"two clocks", [](EngineSettings&) {}, "Clocks", "Two clocks",
         [](EngineSettings& e) { e.clocks = settings::Clocks::Two; }},
        {"one clock", [](EngineSettings& e) { e.clocks = settings::Clocks::Two; }, "Clocks",
         "One clock", [](EngineSettings& e) { e.clocks = settings::Clocks::One; }},
        {"back to Auto", [](EngineSettings& e) { e.clocks = settings::Clocks::One; }, "Clocks",
         "Auto", [](EngineSettings& e) { e.clocks = settings::Clocks::Auto; }},
        {"a library calibration", [](EngineSettings&) {}, "Mic cal", "umik.txt",
         [](EngineSettings& e) { e.mic_cal_path = "umik.txt"; }},
        {"None clears the calibration", [](EngineSettings& e) { e.mic_cal_path = "umik.txt"; },
         "Mic cal", "", [](EngineSettings& e) { e.mic_cal_path.clear(); }},
    };
    for (const Case& c : cases) {
        // Every case starts again from the settings of device_state, so the choices of one case
        // cannot reach the next; only then does `before` apply its own edit.
        engine_sets([&](EngineSettings& e) {
            e = device_state().settings;
            c.before(e);
        });
        // Copied before the pick, because the pick changes the settings the window holds.
        EngineSettings expected = s().link.settings.peek();
        c.after(expected);
        pick("Input", c.row, c.value);
        // Comparing the optional with a plain value also fails when no message came, so no
        // separate check is needed.
        EXPECT_EQ(next_settings(), expected) << c.what;
        EXPECT_TRUE(sends_nothing()) << c.what << ": one SetSettings";
        EXPECT_EQ(s().link.settings.peek(), expected) << c.what;
    }
    // Choosing what is already chosen sends nothing.
    pick("Input", "Mic cal", "");
    EXPECT_TRUE(sends_nothing());
}

TEST_F(Cards, AStoredChannelBeyondTheDeviceShowsAsUnavailableAndNoListRunsPast256) {
    engine_sets([](EngineSettings& e) {
        e.device = "pulse:mon";
        // Index 9 does not exist on the two-channel monitor. The list is then the device's Ch 1
        // and Ch 2 plus one entry for the stored channel, 2 + 1 = 3, labelled Ch 10 because labels
        // count from one.
        e.mic_channel = 9;
    });
    const auto mics = options("Input", "Mic");
    ASSERT_EQ(mics.size(), 3u);
    EXPECT_EQ(mics.back(),
              (std::pair<std::string, std::string>{"9", "Ch 10 (not on this device)"}));
    EXPECT_EQ(shown("Input", "Mic"), "Ch 10 (not on this device)");
    EXPECT_EQ(s().link.settings.peek().mic_channel, 9u) << "kept";

    // A device that claims 65535 channels, and a stored output channel far beyond any card.
    proto::DeviceList inputs = {{"PulseAudio", {{"pulse:wild", "Wild", 65535, {}}}}};
    proto::DeviceList outputs = {{"PulseAudio", {{"pulse:wild-out", "Wild out", 65535, {}}}}};
    engine_lists(inputs, outputs);
    engine_sets([](EngineSettings& e) {
        e.device = "pulse:wild";
        e.out_device = "pulse:wild-out";
        // Channel rows otherwise reach as far as the highest tick, so this one would ask for a
        // million rows; the limit of 256 has to hold against the stored ticks as well as against
        // the device's own claim.
        e.out_channels = {3, 1000000};
    });
    EXPECT_EQ(options("Input", "Mic").size(), 256u);
    std::size_t rows_drawn = 0;
    for (auto id : descendants(*card("Generator")))
        if (cls(id) == "trace") ++rows_drawn;
    EXPECT_EQ(rows_drawn, 256u);
}

TEST_F(Cards, CalibrationEntriesAndWhatTheActionEntriesHandOn) {
    struct Case {
        std::string current;
        Options expected;
    };
    // The removal entry is offered only for a current calibration that is in the engine's library.
    // Nothing chosen leaves nothing to remove, and a path outside the library gets an entry of its
    // own, shown by its file name and marked as missing, but no removal.
    const std::vector<Case> cases = {
        {"", {{"", "None"}, {"umik.txt", "umik.txt"}, {panels::kAddCalibration, "Add file…"}}},
        {"umik.txt",
         {{"", "None"},
          {"umik.txt", "umik.txt"},
          {panels::kAddCalibration, "Add file…"},
          {panels::kRemoveCalibration, "Remove “umik.txt”…"}}},
        {"/home/eng/cals/old mic.txt",
         {{"", "None"},
          {"umik.txt", "umik.txt"},
          {"/home/eng/cals/old mic.txt", "old mic.txt (missing)"},
          {panels::kAddCalibration, "Add file…"}}},
    };
    for (const Case& c : cases) {
        engine_sets([&](EngineSettings& e) { e.mic_cal_path = c.current; });
        EXPECT_EQ(options("Input", "Mic cal"), c.expected) << c.current;
    }
}

TEST_F(Cards, TheLevelViewsCardsAndTheirRules) {
    // The view is itself an engine setting, so the level view's cards are brought up by a message
    // from the engine and not by a click.
    engine_sets([](EngineSettings& e) { e.view = settings::View::Spl; });
    EXPECT_EQ(rows("SPL Input"),
              (std::vector<std::string>{"Driver", "Device", "Mic", "Rate", "Mic cal"}));
    EXPECT_EQ(shown("SPL Input", "Device"), "Monitor of Null");
    // The labels are worked out at 48 kHz: 48000 / 8192 is 5.9 Hz between bins, and 8192 / 48000 s
    // is 171 ms for one frame.
    EXPECT_EQ(options("SPL", "FFT"), (Options{{"8192", "8192 · 5.9 Hz · 171 ms"},
                                              {"16384", "16384 · 2.9 Hz · 341 ms"},
                                              {"32768", "32768 · 1.5 Hz · 683 ms"}}));
    EXPECT_EQ(options("SPL", "LAeq short"), (Options{{"15", "15 s"},
                                                     {"30", "30 s"},
                                                     {"60", "1 min"},
                                                     {"300", "5 min"},
                                                     {"900", "15 min"},
                                                     {"3600", "60 min"}}));
    EXPECT_EQ(first(options("SPL", "Peak decay"), 2), (Options{{"0", "Hold"}, {"3", "3 dB/s"}}));

    // The meter's own input: the transfer input stays.
    pick("SPL Input", "Mic", "1");
    auto sent = next_settings();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->spl_input.mic_channel, 1u);
    EXPECT_EQ(sent->mic_channel, 0u);

    // Range: at least 10 dB tall, the bottom no lower than -200 dB, saved at once.
    type("SPL", "Range top", "-95");
    EXPECT_EQ(s().settings.peek().spl_range_top_db, -90.0f);
    type("SPL", "Range bottom", "-500");
    EXPECT_EQ(s().settings.peek().spl_range_bottom_db, -200.0f);
    EXPECT_EQ(settings::Settings::load().spl_range_bottom_db, -200.0f) << "saved";
    EXPECT_TRUE(sends_nothing()) << "a window setting";

    // The offset is an engine setting and is capped at 200. The range typed above is the window's
    // own and sends nothing, so the next message can only be this one.
    type("SPL", "SPL offset", "250");
    sent = next_settings();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->spl_offset_db, 200.0f);
    // The stored top is still -90; the stepper adds the offset for display: -90 + 200 = 110.
    EXPECT_EQ(stepper_value("SPL", "Range top"), "110") << "the range shows with the offset";

    // 94 dB: disabled until the meter runs; then 94 less the meter's level.
    const auto calibrate = [&] { press("SPL", "SPL offset"); };
    EXPECT_EQ(shown("SPL", "SPL offset"), "94 dB");
    proto::MeterSnapshot m;
    m.running = true;
    m.mic_db = -30.0f;
    client->send(proto::ToUi(proto::Frames{std::nullopt, m}));
    // The button takes clicks only while the meter runs, so the click has to wait until the window
    // has this state.
    ASSERT_TRUE(pump_until([&] { return s().meter.peek().running; }));
    calibrate();
    sent = next_settings();
    ASSERT_TRUE(sent);
    // 94 - (-30) = 124. The result replaces the earlier offset of 200 and is not added to it.
    EXPECT_EQ(sent->spl_offset_db, 124.0f);
}

TEST_F(Cards, MeasurementCardChoicesAndTheDelayItShows) {
    EXPECT_EQ(options("Measurement", "Averaging"),
              (Options{{"1", "1 s"}, {"2", "2 s"}, {"3", "3 s"}, {"5", "5 s"}, {"10", "10 s"}}));
    pick("Measurement", "Averaging", "10");
    EXPECT_EQ(sent().average_secs, 10.0f);
    pick("Measurement", "Averaging", "10");
    EXPECT_TRUE(sends_nothing()) << "the current value again";
    pick("Measurement", "Gate", "0.3");
    EXPECT_EQ(sent().coherence_threshold, 0.3f);

    EXPECT_EQ(shown("Measurement", "Average"), "Accumulate");
    // The button's label names the mode in force, not the one a click leads to: Accumulate while
    // accumulating, and Rolling after the click has turned that off.
    press("Measurement", "Average");
    EXPECT_FALSE(sent().accumulate);
    EXPECT_EQ(shown("Measurement", "Average"), "Rolling");

    // The delay travels as a command of its own, not within SetSettings. It is limited to 0 to 500
    // ms, so 600 is sent as 500 and -5 as 0.
    type("Measurement", "Delay ms", "600");
    auto delay = command_of<proto::cmd::SetDelay>();
    ASSERT_TRUE(delay);
    EXPECT_EQ(delay->ms, 500.0f);
    type("Measurement", "Delay ms", "-5");
    EXPECT_EQ(command_of<proto::cmd::SetDelay>()->ms, 0.0f);

    // During a run the live delay: 480 samples at 48 kHz.
    engine_sets([](EngineSettings& e) { e.delay_ms = 2.5f; });
    EXPECT_EQ(stepper_value("Measurement", "Delay ms"), "2.5");
    // The measured delay takes the place of the stored 2.5 while the snapshot is running: 480 /
    // 48000 s = 10 ms.
    on_ui([&] {
        project::Snapshot live;
        live.running = true;
        live.delay_samples = 480;
        live.sample_rate = 48000;
        s().snapshot.set(live);
    });
    EXPECT_EQ(stepper_value("Measurement", "Delay ms"), "10");
    // A default snapshot is not running, so the stepper falls back to the stored delay, which the
    // run has left as it was.
    on_ui([&] { s().snapshot.set(project::Snapshot{}); });
    EXPECT_EQ(stepper_value("Measurement", "Delay ms"), "2.5");
}

TEST_F(Cards, ReadoutClampsRowsAndTheUiSize) {
    EXPECT_EQ(shown("Readout", "Target"), "Live PA");
    EXPECT_EQ(rows("Readout"), (std::vector<std::string>{"Target", "Bass dB", "Latency ms",
                                                         "Air °C", "Air %RH", "UI size"}));
    pick("Readout", "Target", "Off");
    EXPECT_EQ(sent().target, std::nullopt) << "Off is no target";
    EXPECT_EQ(rows("Readout").at(1), "Latency ms") << "no Bass dB without the live-PA curve";
    pick("Readout", "Target", "Live PA");
    // Takes the message for Live PA out of the way, so that the loop below reads only the messages
    // of its own edits.
    ASSERT_TRUE(next_settings());
    EXPECT_EQ(stepper_value("Readout", "Bass dB"), "6") << "kept";

    struct Case {
        const char* row;
        const char* typed;
        // A pointer to the member lets one loop cover the four rows, reading and writing whichever
        // field the case names. The typed values lie beyond a limit of their row: 20 dB, 0 ms, 50
        // °C and 100 %RH.
        float EngineSettings::*field;
        float stored;
    };
    for (const Case& c : {Case{"Bass dB", "25", &EngineSettings::bass_db, 20.0f},
                          Case{"Latency ms", "-3", &EngineSettings::latency_ms, 0.0f},
                          Case{"Air °C", "60", &EngineSettings::temperature_c, 50.0f},
                          Case{"Air %RH", "120", &EngineSettings::humidity_pct, 100.0f}}) {
        // From another value, so that the clamped one is a change.
        engine_sets([&](EngineSettings& e) { e.*c.field = 1.0f; });
        type("Readout", c.row, c.typed);
        const auto sent = next_settings();
        ASSERT_TRUE(sent) << c.row;
        EXPECT_EQ((*sent).*c.field, c.stored) << c.row;
    }

    // A new size gives the panes the sheet's width back; the same size only saves.
    on_ui([&] {
        // Both widths are set to something other than 0, so that their return to 0 can be seen
        // after the change of size.
        s().settings.update([](settings::Settings& st) {
            st.ui_size = settings::UiSize::Normal;
            st.left_width = 250.0f;
            st.right_width = 420.0f;
        });
    });
    press("Readout", "UI size", 1);
    auto saved = settings::Settings::load();
    EXPECT_EQ(saved.ui_size, settings::UiSize::Small);
    EXPECT_EQ(saved.left_width, 0.0f);
    EXPECT_EQ(saved.right_width, 0.0f);
    on_ui([&] { s().settings.update([](settings::Settings& st) { st.right_width = 400.0f; }); });
    press("Readout", "UI size", 1);
    // The size is already Small at the second press, so the width of 400 must stand; a 0 here
    // would mean the panes had been reset without a change of size.
    EXPECT_EQ(settings::Settings::load().right_width, 400.0f);
}

TEST_F(Cards, AirTemperatureFeedsTheThrowOfTheStatusLine) {
    // Finds the status line's distance by the start of its text. With no such element it returns
    // an empty string, which fails the comparison instead of stopping the test.
    const auto distance = [&] {
        for (auto id : descendants(*app->page.find("div", "class", "readout")))
            if (app->page.text_content(id).starts_with("Distance"))
                return app->page.text_content(id);
        return std::string();
    };
    // A start at 15 °C makes both typed temperatures real changes, so each one sends a message.
    engine_sets([](EngineSettings& e) { e.temperature_c = 15.0f; });
    on_ui([&] {
        project::Snapshot s10;
        s10.delay_samples = 480;
        s10.sample_rate = 48000;
        s().snapshot.set(s10);
    });
    type("Readout", "Air °C", "20");
    ASSERT_TRUE(next_settings());
    // The delay is 480 / 48000 s = 10 ms. Sound travels about 343 m/s at 20 °C and 349 m/s at 30
    // °C, which gives 3.43 m here and 3.49 m below.
    EXPECT_EQ(distance(), "Distance 3.43 m");
    type("Readout", "Air °C", "30");
    ASSERT_TRUE(next_settings());
    EXPECT_EQ(distance(), "Distance 3.49 m");
}

TEST_F(Cards, GeneratorRowsWarningsAndClamps) {
    EXPECT_EQ(rows("Generator"), (std::vector<std::string>{"Signal", "Level dBFS", "Output"}));
    struct Case {
        tf::Signal signal;
        float db;
        bool warns;
        const char* extra_row;  // after Signal
    };
    // The first two cases sit on either side of the limit: pink noise at exactly -10 dBFS raises
    // no warning, at -9 it does. Sine and sweep go up to 0 dBFS without one, and each puts a row
    // of its own between the signal and the level.
    for (const Case& c : {Case{tf::Signal::Pink, -10.0f, false, "Level dBFS"},
                          Case{tf::Signal::Pink, -9.0f, true, "Level dBFS"},
                          Case{tf::Signal::Sine, 0.0f, false, "Hz"},
                          Case{tf::Signal::Sweep, 0.0f, false, "Length s"}}) {
        engine_sets([&](EngineSettings& e) {
            e.signal = c.signal;
            e.gen_db = c.db;
        });
        EXPECT_EQ(rows("Generator").at(1), c.extra_row);
        // The card has another warning of the same class for an output with no ticked channel.
        // Channels 0 and 1 are ticked here, so that one stays away and the lookup sees only the
        // pink noise warning.
        const auto warn = app->page.find("div", "class", "warn");
        EXPECT_EQ(warn.has_value(), c.warns) << c.db;
        if (warn) {
            EXPECT_EQ(app->page.text_content(*warn), "Pink clips above -10 dBFS");
        }
    }
    // Starting from Off makes the pick of Sine a change. The signal has to be picked before its
    // value is typed, since the Hz and Length s rows belong to one signal each.
    engine_sets([](EngineSettings& e) {
        e.signal = tf::Signal::Off;
        e.gen_db = -20.0f;
    });
    pick("Generator", "Signal", "Sine");
    EXPECT_EQ(sent().signal, tf::Signal::Sine);
    type("Generator", "Hz", "5");
    EXPECT_EQ(sent().sine_hz, 10.0f);
    type("Generator", "Level dBFS", "3");
    EXPECT_EQ(sent().gen_db, 0.0f);
    pick("Generator", "Signal", "Sweep");
    ASSERT_TRUE(next_settings());
    type("Generator", "Length s", "60");
    EXPECT_EQ(sent().sweep_secs, 30.0f);
}

TEST_F(Cards, GeneratorChannelRowsFollowTheDeviceAndTheTicks) {
    const auto channel_rows = [&] {
        std::vector<std::string> out;
        for (auto id : app->page.children(*card("Generator")))
            if (cls(id) == "trace") out.push_back(app->page.text_content(id));
        return out;
    };
    // Looks the rows up again at each call, because a click on a tick can change how many there
    // are and an id from before might no longer be on the page.
    const auto row_of = [&](std::size_t i) {
        std::vector<dravik::ElementId> out;
        for (auto id : app->page.children(*card("Generator")))
            if (cls(id) == "trace") out.push_back(id);
        return out.at(i);
    };
    engine_sets([](EngineSettings& e) {
        e.out_device = "pulse:spk";
        // Speakers has two channels, but the rows run on to the highest tick: index 5 is Ch 6, so
        // Ch 3 to Ch 6 are added and marked. This is what lets the user remove a tick the device
        // lacks; without it the rows end at Ch 2 again.
        e.out_channels = {0, 5};
    });
    EXPECT_EQ(channel_rows(),
              (std::vector<std::string>{"Ch 1", "Ch 2", "Ch 3 (not on this device)",
                                        "Ch 4 (not on this device)", "Ch 5 (not on this device)",
                                        "Ch 6 (not on this device)"}));
    app->click(row_of(5));
    EXPECT_EQ(sent().out_channels, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(channel_rows().size(), 2u);

    // The tick button's click toggles once, not again through its row.
    app->click(app->page.children(row_of(1)).at(0));
    EXPECT_EQ(sent().out_channels, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_TRUE(sends_nothing());

    // Another device: ticks it lacks go; None keeps every tick and hides the rows.
    engine_sets([](EngineSettings& e) {
        e.out_device = "pulse:madi-out";
        e.out_channels = {0, 1, 3};
    });
    // The two-channel output has the indexes 0 and 1, so tick 3 is dropped in the same message
    // that changes the device.
    pick("Generator", "Output", "pulse:spk");
    EXPECT_EQ(sent().out_channels, (std::vector<std::uint64_t>{0, 1}));
    engine_sets([](EngineSettings& e) { e.out_channels = {0, 1, 3}; });
    pick("Generator", "Output", "");
    EXPECT_EQ(sent().out_channels, (std::vector<std::uint64_t>{0, 1, 3}));
    EXPECT_TRUE(channel_rows().empty());

    // An output that is gone stays chosen and marked, with its ticks.
    engine_sets([](EngineSettings& e) {
        e.out_device = "pulse:gone";
        e.out_channels = {};
    });
    // Nothing lists this device any more, and the label is made from its id. Like an unplugged
    // input, it offers two channels.
    EXPECT_EQ(shown("Generator", "Output"), "pulse:gone (unplugged)");
    EXPECT_EQ(channel_rows(), (std::vector<std::string>{"Ch 1", "Ch 2"}));
    EXPECT_EQ(app->page.text_content(*app->page.find("div", "class", "warn")),
              "No output channel ticked: the generator plays nowhere");
}

TEST_F(Cards, ARateChangeDropsTheOutputTicksTheDeviceLacksAtTheNewRate) {
    // MADI out has 32 channels at 96 kHz, with 31 as the last index. The ticks 31 and 32 lie on
    // either side of that limit: the first stays and the second goes with 40.
    engine_sets([](EngineSettings& e) { e.out_channels = {0, 31, 32, 40}; });
    pick("Input", "Rate", "96000");
    EXPECT_EQ(sent().out_channels, (std::vector<std::uint64_t>{0, 31}))
        << "a card with 32 channels at 96 kHz";
    std::vector<std::string> rows;
    for (auto id : app->page.children(*card("Generator")))
        if (cls(id) == "trace") rows.push_back(app->page.text_content(id));
    EXPECT_EQ(rows.size(), 32u);
    for (const std::string& r : rows)
        EXPECT_FALSE(r.ends_with("(not on this device)")) << r;
}

TEST_F(Cards, PinnedCardCyclesLabelsAndTheLevelLock) {
    const auto cycles = options("pinned", "Cycles");
    ASSERT_EQ(cycles.size(), 7u);
    EXPECT_EQ(cycles[0], (std::pair<std::string, std::string>{"0", "Off"}));
    EXPECT_EQ(cycles[3], (std::pair<std::string, std::string>{"8", "8 · from 23 Hz"}));
    EXPECT_EQ(cycles[6], (std::pair<std::string, std::string>{"24", "24 · from 70 Hz"}));
    engine_sets([](EngineSettings& e) { e.sample_rate = 96000; });
    // The labels fit a span of 0.341 s, which is half of 65536 samples at 96 kHz: 8 / 0.341 is 23
    // Hz and 24 / 0.341 is 70 Hz. They stay equal at the new rate because the span in seconds
    // does.
    EXPECT_EQ(options("pinned", "Cycles"), cycles) << "65536-sample frames at 96 kHz";
    pick("pinned", "Cycles", "16");
    EXPECT_EQ(sent().cycles, 16.0f);
    EXPECT_EQ(shown("pinned", "Cycles"), "16 · from 47 Hz") << "the label at 96 kHz";

    pick("pinned", "Smoothing", "6");
    EXPECT_EQ(settings::Settings::load().smoothing, 6);
    press("pinned", "Reflections");
    EXPECT_FALSE(settings::Settings::load().show_reflect);
    EXPECT_EQ(shown("pinned", "Reflections"), "Off");

    // The offset waits for a lock; a new lock starts at 0.
    EXPECT_EQ(stepper_value("pinned", "Offset dB"), "");
    on_ui([&] { s().level_now.set(82.0f); });
    // The press locks the level of the moment, 82, with an offset of 0; only then does the offset
    // stepper have a value to show and change.
    press("pinned", "Offset dB");
    EXPECT_EQ(s().locked_level.peek(), (state::LockedLevel{82.0f, 0.0f}));
    type("pinned", "Offset dB", "2.5");
    EXPECT_EQ(s().locked_level.peek(), (state::LockedLevel{82.0f, 2.5f}));
    EXPECT_EQ(stepper_value("pinned", "Offset dB"), "2.5");
    // The first press releases the lock and the second takes a new one. The level is still 82, so
    // the only difference is that the offset of 2.5 is gone.
    press("pinned", "Offset dB");
    press("pinned", "Offset dB");
    EXPECT_EQ(s().locked_level.peek(), (state::LockedLevel{82.0f, 0.0f}));
    // The message for the cycles was taken above, so this covers everything since: smoothing,
    // reflections, the lock and its offset all stay within the window.
    EXPECT_TRUE(sends_nothing());
}

TEST_F(Cards, WhileTheLinkIsDownEngineSettingsStayAndWindowSettingsChange) {
    client->close();
    // The window learns of the closed connection only as it processes events; without this wait
    // the picks below could still count as made while connected.
    ASSERT_TRUE(pump_until(
        [&] { return !std::holds_alternative<link::status::Connected>(s().link.status.peek()); }));
    const EngineSettings before = s().link.settings.peek();
    pick("Measurement", "Averaging", "10");
    type("Generator", "Level dBFS", "-3");
    pick("Input", "Driver", "ALSA");
    EXPECT_EQ(s().link.settings.peek(), before);
    // The dropdown shows what the settings hold, not what was clicked last, so a refused choice
    // leaves no trace in the row.
    EXPECT_EQ(shown("Input", "Driver"), "PulseAudio") << "the engine's last value";
    pick("pinned", "Smoothing", "3");
    EXPECT_EQ(s().settings.peek().smoothing, 3);
}

// The Remote card over the root's own refresh, whose probe answers what the test says the
// remote answers.
class RemoteCard : public CardHarness {
  protected:
    // What the scripted remote answers. The mutex guards the list between the test, which replaces
    // it, and the probe, which copies it out.
    struct Lan {
        std::mutex mu;
        std::vector<std::string> urls;
    };
    void SetUp() override {
        CardHarness::SetUp();
        // The probe holds its own share of the Lan, so the data lives as long as the probe does,
        // even past the fixture. It has to be in the options before start_cards brings up the
        // window.
        setup.options.remote_probe = [lan = lan] {
            std::lock_guard lock(lan->mu);
            return lan->urls;
        };
        start_cards();
    }
    // The remote answers with `urls` from now on; the window shows them after its next pass.
    void remote_says(std::vector<std::string> urls) {
        {
            // The lock ends with this block, before the waiting starts. Held any longer, it would
            // block the probe that the wait depends on.
            std::lock_guard lock(lan->mu);
            lan->urls = urls;
        }
        // Each check that fails moves the clock on by 5 s, so that the root's periodic refresh
        // comes round and asks the probe again.
        ASSERT_TRUE(pump_until([&] {
            if (s().remote_addresses.peek() == urls) return true;
            app->advance(std::chrono::seconds(5));
            return false;
        }));
    }
    std::shared_ptr<Lan> lan = std::make_shared<Lan>();
};

TEST_F(RemoteCard, ShowsTheAddressOrAChoiceAndItsCode) {
    EXPECT_FALSE(card("Remote")) << "no address, no card";
    remote_says({"http://192.168.1.20:27431"});
    ASSERT_TRUE(card("Remote"));
    EXPECT_EQ(shown("Remote", "Address"), "http://192.168.1.20:27431");
    // With a single address the row has nothing to choose, so there must be no dropdown anywhere
    // inside the control.
    for (auto id : descendants(control("Remote", "Address")))
        EXPECT_FALSE(cls(id).starts_with("dropdown")) << "one address is plain text";
    EXPECT_EQ(app->page.text_content(*app->page.find("div", "class", "warn")),
              "Anyone on this network can control Karvelt");

    remote_says({"http://192.168.1.20:27431", "http://10.0.0.7:27431"});
    EXPECT_EQ(options("Remote", "Address"),
              (Options{{"http://192.168.1.20:27431", "http://192.168.1.20:27431"},
                       {"http://10.0.0.7:27431", "http://10.0.0.7:27431"}}));
    pick("Remote", "Address", "http://10.0.0.7:27431");
    EXPECT_EQ(s().remote_address.peek(), "http://10.0.0.7:27431");

    // The code decodes to the address shown.
    const auto img = app->page.find("img", "alt", "QR code of http://10.0.0.7:27431");
    ASSERT_TRUE(img);
    const std::string src = *app->page.attribute(*img, "src");
    const std::string prefix = "data:image/svg+xml;base64,";
    ASSERT_TRUE(src.starts_with(prefix));
    kv::test::ScratchDir dir;
    {
        // The block closes the file, and so writes out its buffer, before the converter below
        // opens it.
        std::ofstream out(dir / "qr.svg", std::ios::binary);
        const auto bytes = base64::decode(src.substr(prefix.size()));
        ASSERT_TRUE(bytes);
        out.write(reinterpret_cast<const char*>(bytes->data()),
                  static_cast<std::streamsize>(bytes->size()));
    }
    // Runs a shell command and returns what it printed on standard output, read in pieces until
    // the end.
    const auto run = [](const std::string& command) {
        std::string out;
        FILE* p = popen(command.c_str(), "r");
        char buf[256];
        while (p && fgets(buf, sizeof buf, p))
            out += buf;
        if (p) pclose(p);
        return out;
    };
    const std::string png = (dir / "qr.png").string();
    // Error output is merged in, so the converter has to run without a word; a complaint from it,
    // or from the shell when the program is not installed, fails the test here and not at the
    // decoding.
    ASSERT_EQ(run("rsvg-convert -o " + png + " " + (dir / "qr.svg").string() + " 2>&1"), "");
    // Reading the picture back with a decoder checks the content of the code, not just its
    // presence. The program ends its output with a newline, which is part of the expected text.
    EXPECT_EQ(run("zbarimg --quiet --raw " + png), "http://10.0.0.7:27431\n");

    // The chosen address gone: the first is current; no address: no card.
    remote_says({"http://192.168.1.20:27431"});
    EXPECT_EQ(shown("Remote", "Address"), "http://192.168.1.20:27431");
    remote_says({});
    EXPECT_FALSE(card("Remote"));
}

// The Input card's calibration entries in the whole window: the file dialog and the removal
// question run as the window's flows, for the input of the view on screen.
class CalibrationInTheWindow : public Cards {
  protected:
    // The host goes into the options first, because Cards::SetUp starts the window with them.
    void SetUp() override {
        setup.options.host = host;
        Cards::SetUp();
    }
    std::shared_ptr<FlowHost> host = std::make_shared<FlowHost>();
    kv::test::ScratchDir dir;
};

TEST_F(CalibrationInTheWindow, AddSendsTheChosenFileAndRemoveAsksFirst) {
    const fs::path file = dir / "ecm8000.txt";
    // Three lines of frequency and level, from 20 to 20000 Hz; the status message below is derived
    // from them.
    std::ofstream(file) << "20 -1.5\n1000 0\n20000 2.25\n";
    for (const bool spl : {false, true}) {
        SCOPED_TRACE(spl ? "level view" : "transfer view");
        engine_sets([&](EngineSettings& e) {
            e.view = spl ? settings::View::Spl : settings::View::Transfer;
        });
        // The file dialog's answer is queued before the pick, as the pick is what opens the
        // dialog.
        host->opener->answers.push_back(file);
        pick(spl ? "SPL Input" : "Input", "Mic cal", panels::kAddCalibration);
        app->advance(std::chrono::milliseconds(150));
        const auto added = command_of<proto::cmd::AddMicCal>();
        ASSERT_TRUE(added);
        EXPECT_EQ(added->name, "ecm8000.txt");
        // The same entry serves both inputs, and this flag is what tells the engine which of them
        // the file is for.
        EXPECT_EQ(added->spl, spl);
        EXPECT_EQ(s().status_message.peek(), "Mic calibration: 3 points, 20 Hz..20000 Hz");
    }
    EXPECT_EQ(host->opener->requests.size(), 2u);

    // The loop ended in the level view, so the transfer view is restored to bring back the Input
    // card. The calibration in use must be a library one, or the list has no removal entry to
    // pick.
    engine_sets([](EngineSettings& e) {
        e.view = settings::View::Transfer;
        e.mic_cal_path = "umik.txt";
    });
    pick("Input", "Mic cal", panels::kRemoveCalibration);
    EXPECT_EQ(s().dialog.dialog.peek(),
              std::optional<state::DialogKind>(state::dialog::RemoveCalibration{"umik.txt"}));
    EXPECT_FALSE(command_of<proto::cmd::RemoveMicCal>(std::chrono::milliseconds(150)))
        << "not before the answer";
    // The question is answered through the dialog state, not by a click on a button; the command
    // may leave only after this.
    on_ui([&] { state::answer_dialog(s().dialog, state::kAnswerPrimary); });
    const auto removed = command_of<proto::cmd::RemoveMicCal>();
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->name, "umik.txt");
}

}  // namespace
}  // namespace kv::ui::window::test

namespace kv::ui::window::test {
namespace {

// What the calibration actions of the Input card hand on, with the root's state below it.
struct Heard {
    int adds = 0;
    std::vector<std::string> removals;
};
// The actions below are lambdas without captures inside a plain function, so they reach the
// running test's record through this pointer. It is valid from SetUp to TearDown.
Heard* heard = nullptr;

// Renders the Input card alone, with actions that only record their calls in place of the window's
// dialogs. The dropdown layer is needed beside it, because the harness clicks the options there.
dravik::Node card_with_actions() {
    const auto& st = dravik::use_context<state::WindowState>();
    return dravik::el("div")
        .child(dravik::component(
            panels::input_card,
            panels::InputCardProps{st->link, [] { ++heard->adds; },
                                   [](std::string name) { heard->removals.push_back(name); },
                                   false},
            "input_card"))
        .child(shared_ui::dropdown_layer());
}

class CalibrationActions : public CardHarness {
  protected:
    // Leaves out the base's SetUp, whose one effect is the child that is replaced here. The
    // pointer is set before the window starts, and the calibration is in use from the start so
    // that the list has its removal entry.
    void SetUp() override {
        heard = &h;
        setup.child = card_with_actions;
        proto::State state = device_state();
        state.settings.mic_cal_path = "umik.txt";
        start_cards(state);
    }
    void TearDown() override { heard = nullptr; }
    Heard h;
};

TEST_F(CalibrationActions, AddOpensTheDialogAndRemoveNamesTheCalibrationInUseAtTheClick) {
    pick("Input", "Mic cal", panels::kAddCalibration);
    EXPECT_EQ(h.adds, 1);
    // The list opened while umik.txt was in use; the engine changed it before the click.
    open_for_later("Input", "Mic cal");
    // The library gains b.txt before the settings name it. In the other order b.txt would for a
    // moment be a calibration outside the library, which has no removal entry.
    client->send(link::test::delta_line(UINT32_MAX, proto::delta::MicCals{{"umik.txt", "b.txt"}}));
    auto next = s().link.settings.peek();
    next.mic_cal_path = "b.txt";
    client->send(link::test::delta_line(UINT32_MAX, proto::delta::Settings{next}));
    // The path really changes here and this is the last message sent, so waiting for it is enough
    // and no marker is needed.
    ASSERT_TRUE(pump_until([&] { return s().link.settings.peek().mic_cal_path == "b.txt"; }));
    // The removal entry has the same value whichever file is in use, so it can still be found in
    // the open list; the name handed on is read at the click.
    click_open_option(panels::kRemoveCalibration);
    EXPECT_EQ(h.removals, (std::vector<std::string>{"b.txt"}));
    EXPECT_TRUE(sends_nothing()) << "the actions change no setting";
}

}  // namespace
}  // namespace kv::ui::window::test
