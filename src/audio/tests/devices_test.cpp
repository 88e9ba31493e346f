// Finding, listing and configuring devices, on the fake world.
#include "audio/devices.hpp"

#include <gtest/gtest.h>

#include "audio/hosts/fake/fake.hpp"

namespace kv::audio::capture {
namespace {

using fake::FakeDevice;
using fake::FakeWorld;
using fake::kAlsa;
using fake::kPulse;

ConfigRange range(std::uint16_t channels, std::uint32_t min, std::uint32_t max,
                  SampleFormat format = SampleFormat::F32) {
    ConfigRange r;
    r.channels = channels;
    r.min_rate = min;
    r.max_rate = max;
    r.format = format;
    return r;
}

// A PulseAudio-like host with an output and an input, and an ALSA-like device serving both.
struct Devices : ::testing::Test {
    FakeWorld world;
    Devices() {
        world.add_device(kPulse, FakeDevice::simple("out", Direction::Output, 2, 48000));
        world.add_device(kPulse, FakeDevice::simple("in", Direction::Input, 4, 48000));
        FakeDevice both = FakeDevice::simple("hw:CARD=X,DEV=0", Direction::Input, 8, 44100);
        both.output = true;
        both.ranges = {range(8, 44100, 96000, SampleFormat::I32)};
        world.add_device(kAlsa, both);
    }
    Layer& layer() { return world.layer(); }
};

TEST_F(Devices, FindDeviceByHostAndId) {
    struct Case {
        std::string host, id;
        bool input;
        std::string error;  // empty when found
    };
    const Case cases[] = {
        {"PulseAudio", "pulse:out", false, ""},
        {"PulseAudio", "pulse:in", true, ""},
        {"ALSA", "alsa:hw:CARD=X,DEV=0", true, ""},
        {"ALSA", "alsa:hw:CARD=X,DEV=0", false, ""},
        {"pulseaudio", "pulse:out", false, "audio host pulseaudio not available"},
        {"WASAPI", "pulse:out", false, "audio host WASAPI not available"},
        {"PulseAudio", "pulse:out", true, "audio device not found"},
        {"PulseAudio", "pulse:in", false, "audio device not found"},
        {"PulseAudio", "pulse:OUT", false, "audio device not found"},
        {"ALSA", "pulse:out", false, "audio device not found"},
        {"PulseAudio", "", false, "audio device not found"},
    };
    for (const Case& c : cases) {
        auto found = find_device(c.host, c.id, c.input, layer());
        if (c.error.empty()) {
            ASSERT_TRUE(found) << c.id << ": " << found.error();
            const std::string raw = c.id.substr(c.id.find(':') + 1);
            EXPECT_EQ(*(*found)->raw_id(), raw);
        } else {
            ASSERT_FALSE(found) << c.host << " " << c.id;
            EXPECT_EQ(found.error(), c.error);
        }
    }
}

TEST_F(Devices, FindDevicePassesHostFailuresOn) {
    world.set_open_error(kPulse, "Connection refused");
    auto a = find_device("PulseAudio", "pulse:out", false, layer());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "Connection refused");
    world.set_open_error(kPulse, std::nullopt);
    world.set_list_error(kPulse, "listing failed");
    auto b = find_device("PulseAudio", "pulse:out", false, layer());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "listing failed");
}

TEST_F(Devices, AnUnreadableIdCountsAsEmpty) {
    world.add_device(kPulse, FakeDevice::simple("ghost", Direction::Output, 2, 48000));
    world.change_device(kPulse, "ghost", [](FakeDevice& d) { d.id_unreadable = true; });
    EXPECT_FALSE(find_device("PulseAudio", "pulse:ghost", false, layer()));
    // Only the empty wanted id finds it.
    auto found = find_device("PulseAudio", "", false, layer());
    ASSERT_TRUE(found);
    EXPECT_FALSE((*found)->raw_id());
}

TEST_F(Devices, DescribeListsTheSoundServerFirstWithProbedRates) {
    const proto::DeviceList inputs = describe_device(true, layer());
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].first, "PulseAudio") << "a fresh engine takes the first input";
    EXPECT_EQ(inputs[1].first, "ALSA");
    ASSERT_EQ(inputs[0].second.size(), 1u);
    const proto::AudioDevice& in = inputs[0].second[0];
    EXPECT_EQ(in.id, "pulse:in");
    EXPECT_EQ(in.name, "in");
    EXPECT_EQ(in.channels, 4);
    // A device whose only range is 48000 Hz lists every probe rate, each with its channels.
    using Pairs = std::vector<std::pair<std::uint32_t, std::uint16_t>>;
    EXPECT_EQ(in.by_rate,
              (Pairs{{44100, 4}, {48000, 4}, {88200, 4}, {96000, 4}, {176400, 4}, {192000, 4}}));

    const proto::DeviceList outputs = describe_device(false, layer());
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].second[0].id, "pulse:out");
    EXPECT_EQ(outputs[1].second[0].id, "alsa:hw:CARD=X,DEV=0");
}

TEST_F(Devices, DescribeFallsBackPerDevice) {
    FakeDevice unreadable_ranges = FakeDevice::simple("r", Direction::Input, 2, 48000);
    unreadable_ranges.ranges_error = "ranges unreadable";
    FakeDevice no_default = FakeDevice::simple("d", Direction::Input, 2, 48000);
    no_default.default_channels = std::nullopt;
    FakeDevice no_name = FakeDevice::simple("n", Direction::Input, 2, 48000);
    no_name.description_unreadable = true;
    FakeDevice no_id = FakeDevice::simple("i", Direction::Input, 2, 48000);
    no_id.id_unreadable = true;
    FakeDevice no_ranges = FakeDevice::simple("e", Direction::Input, 2, 48000);
    no_ranges.ranges.clear();
    for (auto* d : {&unreadable_ranges, &no_default, &no_name, &no_id, &no_ranges}) {
        world.add_device(kPulse, *d);
    }
    const proto::DeviceList inputs = describe_device(true, layer());
    ASSERT_EQ(inputs.size(), 2u);
    const auto& pulse = inputs[0].second;
    ASSERT_EQ(pulse.size(), 5u);  // "in", then all but the one without an id, in order
    EXPECT_EQ(pulse[1].id, "pulse:r");
    EXPECT_EQ(pulse[1].channels, 2);
    EXPECT_TRUE(pulse[1].by_rate.empty());
    EXPECT_EQ(pulse[2].id, "pulse:d");
    EXPECT_EQ(pulse[2].channels, 0);
    EXPECT_EQ(pulse[2].by_rate.size(), 6u);
    EXPECT_EQ(pulse[3].id, "pulse:n");
    EXPECT_EQ(pulse[3].name, "pulse:n");
    EXPECT_EQ(pulse[4].id, "pulse:e");
    EXPECT_TRUE(pulse[4].by_rate.empty());
}

TEST_F(Devices, DescribeLeavesOutHostsThatFailOrHaveNothing) {
    world.set_open_error(kAlsa, "no ALSA");
    EXPECT_EQ(describe_device(true, layer()).size(), 1u);
    world.set_list_error(kPulse, Direction::Input, "inputs unreadable");
    EXPECT_TRUE(describe_device(true, layer()).empty());
    const proto::DeviceList outputs = describe_device(false, layer());
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].first, "PulseAudio");

    FakeWorld empty;
    EXPECT_TRUE(describe_device(true, empty.layer()).empty());
    EXPECT_TRUE(describe_device(false, empty.layer()).empty());
}

TEST_F(Devices, ChooseConfig) {
    FakeDevice narrow = FakeDevice::simple("narrow", Direction::Input, 2, 44100, SampleFormat::I16);
    narrow.ranges[0].max_rate = 48000;
    narrow.ranges[0].buffer_size = BufferSizeRange{64, 4096};
    world.add_device(kPulse, narrow);
    auto device = find_device("PulseAudio", "pulse:narrow", true, layer());
    ASSERT_TRUE(device);
    auto config = choose_config(**device, true, 96000);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->rate, 48000u);
    EXPECT_EQ(config->channels, 2);
    EXPECT_EQ(config->format, SampleFormat::I16);
    EXPECT_EQ(config->buffer_size, (BufferSizeRange{64, 4096}));
    EXPECT_EQ(choose_config(**device, true, 44100)->rate, 44100u);

    // An output-only device asked for input has no ranges.
    auto out = find_device("PulseAudio", "pulse:out", false, layer());
    ASSERT_TRUE(out);
    auto none = choose_config(**out, true, 48000);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "device has no stream configs");

    // A range whose minimum exceeds its maximum is dropped by the host, never fitted.
    FakeDevice inverted = FakeDevice::simple("inverted", Direction::Input, 2, 48000);
    inverted.ranges.push_back(range(8, 96000, 44100));
    world.add_device(kPulse, inverted);
    auto inv = find_device("PulseAudio", "pulse:inverted", true, layer());
    ASSERT_TRUE(inv);
    EXPECT_EQ(stream_configs(**inv, true)->size(), 1u);
    EXPECT_EQ(choose_config(**inv, true, 96000)->channels, 2);

    world.change_device(kPulse, "narrow", [](FakeDevice& d) { d.ranges_error = "busy"; });
    auto again = find_device("PulseAudio", "pulse:narrow", true, layer());
    auto failed = choose_config(**again, true, 48000);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "busy");
}

// An input and an output share a clock only when the ids show one card; an id that names none
// is never taken for it.
TEST(SameCard, OnlyIdsThatNameOneCard) {
    struct Case {
        const char* input;
        const char* output;
        bool one;
    };
    const Case cases[] = {
        {"alsa:hw:CARD=PCH,DEV=0", "alsa:hw:CARD=PCH,DEV=0", true},
        {"alsa:hw:CARD=PCH,DEV=0", "alsa:front:CARD=PCH,DEV=0", true},
        {"alsa:hw:CARD=USB,DEV=0", "alsa:plughw:CARD=USB,DEV=1", true},
        {"alsa:hw:1,0", "alsa:plughw:1", true},
        {"alsa:hw:CARD=USB,DEV=0", "alsa:hw:CARD=USB2,DEV=0", false},
        {"alsa:hw:CARD=USB,DEV=0", "alsa:hw:CARD=US,DEV=0", false},
        {"alsa:hw:1,0", "alsa:hw:10,0", false},
        {"alsa:default", "alsa:default", false},
        {"alsa:dmix", "alsa:hw:0", false},
        {"pulse:alsa_input.pci-0000_00_1f.3.analog-stereo",
         "pulse:alsa_output.pci-0000_00_1f.3.analog-stereo", true},
        {"pulse:alsa_input.usb-Focusrite_Scarlett_2i2-00.HiFi__Mic1__source",
         "pulse:alsa_output.usb-Focusrite_Scarlett_2i2-00.HiFi__Line1__sink", true},
        {"pulse:alsa_output.usb-Focusrite_Scarlett_2i2-00.analog-stereo.monitor",
         "pulse:alsa_output.usb-Focusrite_Scarlett_2i2-00.analog-stereo", true},
        {"pulse:alsa_input.usb-Focusrite_Scarlett_2i2-00.analog-stereo",
         "pulse:alsa_output.pci-0000_00_1f.3.analog-stereo", false},
        {"pulse:alsa_input.pci-0000_00_1f.3.analog-stereo",
         "pulse:alsa_output.pci-0000_00_1f.4.analog-stereo", false},
        {"pulse:in", "pulse:out", false},
        {"pulse:kv_null.monitor", "pulse:kv_null", true},
        {"pulse:kv_null.monitor", "pulse:kv_other", false},
        {"pulse:bluez_source.00_11_22_33_44_55.handsfree_head_unit",
         "pulse:bluez_sink.00_11_22_33_44_55.a2dp_sink", false},
        {"pulse:alsa_input.pci-0000_00_1f.3.analog-stereo", "alsa:hw:CARD=PCH,DEV=0", false},
        {"pulse:alsa_input.x", "pulse:alsa_output.x", false},
        {"", "", false},
        {"hw:0", "hw:0", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_card(c.input, c.output), c.one) << c.input << " / " << c.output;
    }
}

}  // namespace
}  // namespace kv::audio::capture
