// Settings files in a private configuration folder: loading with its fallbacks and copies,
// saving, and the engine start-up's one-time split of an older combined settings.ron.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "log/testing/log_capture.hpp"
#include "settings/file.hpp"
#include "settings/tests/expected_texts.hpp"
#include "settings/text_form.hpp"
#include "settings/window.hpp"
#include "util/testing/scratch.hpp"

namespace kv::settings {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class SettingsFiles : public testing::Test {
  protected:
    test::ScratchDir home;
    test::ScopedEnv xdg{"XDG_CONFIG_HOME", home.path().string()};
    fs::path dir = home.path() / "velmora" / "karvelt" / "config";
    test::LogCapture log{kSettingsLogTarget};

    void SetUp() override { fs::create_directories(dir); }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir))
            out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Where a file is wanted, a folder that cannot be replaced by a rename.
    void block(const fs::path& p) const { fs::create_directories(p / "inside"); }
};

// ---- engine.ron ----

TEST_F(SettingsFiles, NoFilesGiveTheDefaultsAndWriteNothing) {
    EXPECT_EQ(load_engine_settings(), EngineSettings::defaults());
    EXPECT_EQ(names(), std::vector<std::string>{});
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"info no engine settings found, using defaults"});
}

TEST_F(SettingsFiles, AStoredRecordIsLoadedAndSanitised) {
    write_file(dir / "engine.ron",
               "EngineSettings(host: \"ALSA\", sample_rate: 1, cycles: 7.0, out_channels: [3, 1])");
    const EngineSettings s = load_engine_settings();
    EXPECT_EQ(s.host, "ALSA");
    EXPECT_EQ(s.sample_rate, 48000u);
    EXPECT_EQ(s.cycles, 6.0f);
    EXPECT_EQ(s.out_channels, (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(log.texts(), std::vector<std::string>{"info engine settings loaded"});
    EXPECT_EQ(names(), std::vector<std::string>{"engine.ron"});
}

TEST_F(SettingsFiles, UnusableFilesAreKeptAsRonBadAndTheDefaultsUsed) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string error_start;  // of the error in the warning
    };
    const std::vector<Case> cases = {
        {"empty", "", "1:1: "},
        {"truncated", "(\r\n    host: \"ALSA\",\r\n    device: \"al", "3:"},
        {"a second record after the first", "()\r\n()", "2:1: "},
        {"a wrong value", "(host: 1)", "1:"},
        {"a type name of another record", "Settings()",
         "1:1-1:9: Expected struct `EngineSettings`"},
        // Not UTF-8: as unusable as unparsable, and kept before a save can replace it.
        {"not UTF-8", std::string("(device_name: \"Mic \xE9\")"), "invalid utf-8"},
        {"a cut UTF-8 sequence", std::string("(host: \"\xC3"), "incomplete utf-8"},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        write_file(dir / "engine.ron", c.bytes);
        test::LogCapture lines{kSettingsLogTarget};

        EXPECT_EQ(load_engine_settings(), EngineSettings::defaults()) << c.what;
        EXPECT_EQ(read_file(dir / "engine.ron.bad"), c.bytes) << c.what;
        EXPECT_EQ(read_file(dir / "engine.ron"), c.bytes) << c.what;
        EXPECT_EQ(names(), (std::vector<std::string>{"engine.ron", "engine.ron.bad"})) << c.what;

        const auto got = lines.texts();
        ASSERT_EQ(got.size(), 1u) << c.what;
        const std::string& line = got[0];
        const std::string head = "warning engine settings: " + c.error_start;
        const std::string tail =
            "; kept as " + (dir / "engine.ron.bad").string() + ", using defaults";
        EXPECT_EQ(line.rfind(head, 0), 0u) << c.what << ": " << line;
        EXPECT_TRUE(line.ends_with(tail)) << c.what << ": " << line;
    }
}

TEST_F(SettingsFiles, AnOlderBadCopyIsReplaced) {
    write_file(dir / "engine.ron.bad", "older copy");
    write_file(dir / "engine.ron", "(host:");
    load_engine_settings();
    EXPECT_EQ(read_file(dir / "engine.ron.bad"), "(host:");
}

TEST_F(SettingsFiles, AFailedCopyIsReportedAndTheDefaultsStillUsed) {
    write_file(dir / "engine.ron", "(host:");
    block(dir / "engine.ron.bad");
    EXPECT_EQ(load_engine_settings(), EngineSettings::defaults());
    const auto lines = log.texts();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_EQ(line.rfind("warning engine settings: 1:", 0), 0u) << line;
    EXPECT_NE(line.find("; using defaults (copy failed: "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(")")) << line;
}

TEST_F(SettingsFiles, AFileThatCannotBeReadIsReportedWithoutACopy) {
    fs::create_directories(dir / "engine.ron");
    EXPECT_EQ(load_engine_settings(), EngineSettings::defaults());
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{
                  "warning engine settings unreadable, using defaults: Is a directory"});
    EXPECT_EQ(names(), std::vector<std::string>{"engine.ron"});
}

// A stray FIFO (whose open would wait for a writer), a link to a device that never ends, and a
// file past the cap cost the start-up nothing: each is unreadable, nothing is copied.
TEST_F(SettingsFiles, FifosDevicesAndHugeFilesAreUnreadableAndNeverBlock) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not a regular file"},
        {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "not a regular file"},
        // One identifier of more than a megabyte: never read, so never quoted in a log line.
        {"a file past the cap",
         [](const fs::path& p) { write_file(p, "(" + std::string((1 << 20) + 1, 'x') + ")"); },
         "larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* file : {"engine.ron", "settings.ron"}) {
            SCOPED_TRACE(file);
            fs::remove_all(dir);
            fs::create_directories(dir);
            c.plant(dir / file);
            test::LogCapture lines{kSettingsLogTarget};
            EXPECT_EQ(load_engine_settings(), EngineSettings::defaults());
            EXPECT_EQ(Settings::load(), Settings{});
            EXPECT_EQ(names(), std::vector<std::string>{file});
            const std::vector<std::string> expected =
                std::string(file) == "engine.ron"
                    ? std::vector<std::string>{"warning engine settings unreadable, using "
                                               "defaults: " + c.reason,
                                               "info no settings found, using defaults"}
                    : std::vector<std::string>{"info settings.ron not split: " + c.reason,
                                               "info no engine settings found, using defaults",
                                               "warning settings unreadable, using defaults: " +
                                                   c.reason};
            EXPECT_EQ(lines.texts(), expected);
        }
    }
}

TEST_F(SettingsFiles, NoConfigurationFolderGivesTheDefaults) {
    write_file(home / "not-a-folder", "x");
    test::ScopedEnv blocked{"XDG_CONFIG_HOME", (home / "not-a-folder").string()};
    EXPECT_EQ(load_engine_settings(), EngineSettings::defaults());
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"warning no config dir, using default engine settings"});
}

TEST_F(SettingsFiles, SaveWritesThePrettyTextThroughTheAtomicWriter) {
    EngineSettings::save(dir / "engine.ron", EngineSettings::defaults());
    EXPECT_EQ(read_file(dir / "engine.ron"), test::kDefaultEngineText);

    EngineSettings s;
    s.mic_cal_path = "C:\\Users\\me\\cal \"a\".txt";
    EngineSettings::save(dir / "engine.ron", s);
    const std::string text = read_file(dir / "engine.ron");
    EXPECT_NE(text.find("\r\n    mic_cal_path: \"C:\\\\Users\\\\me\\\\cal \\\"a\\\".txt\",\r\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(EngineSettings::load(dir / "engine.ron", "engine settings"), s);
    EXPECT_EQ(names(), std::vector<std::string>{"engine.ron"});  // no temporary left behind
    // Saving logs only failures.
    EXPECT_EQ(log.texts(), std::vector<std::string>{"info engine settings loaded"});
    // Each choice of the clocks is kept by the file.
    for (const Clocks c : {Clocks::One, Clocks::Two, Clocks::Auto}) {
        s.clocks = c;
        EngineSettings::save(dir / "engine.ron", s);
        EXPECT_EQ(EngineSettings::load(dir / "engine.ron", "engine settings").clocks, c);
    }
}

TEST_F(SettingsFiles, AFailedSaveIsLoggedAndLeavesWhatWasThere) {
    const fs::path missing = dir / "gone" / "engine.ron";
    EngineSettings::save(missing, EngineSettings::defaults());
    EXPECT_FALSE(fs::exists(missing.parent_path()));

    block(dir / "engine.ron");
    EngineSettings::save(dir / "engine.ron", EngineSettings::defaults());
    EXPECT_TRUE(fs::is_directory(dir / "engine.ron" / "inside"));
    EXPECT_EQ(names(), std::vector<std::string>{"engine.ron"});

    const auto lines = log.texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "error " + missing.string() + " not saved: No such file or directory");
    EXPECT_EQ(lines[1].rfind("error " + (dir / "engine.ron").string() + " not saved: ", 0), 0u)
        << lines[1];
}

// The writer holds to the reader's limit to the byte: what it writes, the next start reads.
TEST_F(SettingsFiles, ATextTheNextStartWouldRefuseIsNeverWritten) {
    EngineSettings kept;
    kept.device = "alsa:hw:1";
    EngineSettings::save(dir / "engine.ron", kept);
    const std::string before = read_file(dir / "engine.ron");
    const std::size_t limit = std::size_t{1} << 20;
    auto of_size = [&](std::size_t bytes) {
        EngineSettings s = kept;
        s.device_name.assign(bytes - before.size(), 'n');
        return s;
    };

    // A control character is written escaped, in five bytes: 2.5 MB of text.
    EngineSettings escaped = kept;
    escaped.out_device.assign(500'000, '\x01');
    for (const EngineSettings& refused : {escaped, of_size(limit + 1)}) {
        EngineSettings::save(dir / "engine.ron", refused);
        EXPECT_EQ(read_file(dir / "engine.ron"), before);
    }
    EXPECT_EQ(names(), std::vector<std::string>{"engine.ron"});
    const auto lines = log.texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "error " + (dir / "engine.ron").string() +
                            " not saved: its text would take 1048577 bytes, more than the "
                            "1048576 a settings file may hold");
    EXPECT_EQ(load_engine_settings_in(dir).device, "alsa:hw:1");

    const EngineSettings largest = of_size(limit);
    EngineSettings::save(dir / "engine.ron", largest);
    EXPECT_EQ(read_file(dir / "engine.ron").size(), limit);
    EXPECT_EQ(EngineSettings::load(dir / "engine.ron", "engine settings"), largest);
}

// ---- The one-time split of an older settings.ron ----

// A combined file from before the split: window and engine fields, the legacy output channel,
// and values that sanitising changes.
const std::string kCombined =
    "(\r\n"
    "    dark_mode: false,\r\n"
    "    ui_size: Small,\r\n"
    "    host: \"ALSA\",\r\n"
    "    device: \"alsa:hw:1\",\r\n"
    "    device_name: \"USB\",\r\n"
    "    sample_rate: 96000,\r\n"
    "    average_secs: 100.0,\r\n"
    "    mic_cal_path: \"C:\\\\cal\\\\umik.txt\",\r\n"
    "    out_channel: 2,\r\n"
    "    out_channels: [0, 1],\r\n"
    "    folded: [\"FOH\"],\r\n"
    "    target: Some(LivePaB),\r\n"
    ")";

TEST_F(SettingsFiles, AnOlderCombinedFileIsSplitOnce) {
    write_file(dir / "settings.ron", kCombined);
    const EngineSettings s = load_engine_settings();

    EXPECT_EQ(names(),
              (std::vector<std::string>{"engine.ron", "settings.pre-engine.ron", "settings.ron"}));
    EXPECT_EQ(read_file(dir / "settings.pre-engine.ron"), kCombined);
    EXPECT_EQ(read_file(dir / "settings.ron"), kCombined);
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"info engine settings (from settings.ron) loaded"});

    // engine.ron holds the engine fields as read, with the legacy channel carried over.
    auto stored = ron::from_str<EngineSettings>(read_file(dir / "engine.ron"));
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(stored->host, "ALSA");
    EXPECT_EQ(stored->device, "alsa:hw:1");
    EXPECT_EQ(stored->device_name, "USB");
    EXPECT_EQ(stored->sample_rate, 96000u);
    EXPECT_EQ(stored->average_secs, 100.0f);
    EXPECT_EQ(stored->mic_cal_path, "C:\\cal\\umik.txt");
    EXPECT_EQ(stored->out_channels, std::vector<std::uint64_t>{2});
    EXPECT_EQ(stored->target, project::Curve::LivePa);
    EXPECT_EQ(stored->ref_channel, 1u);

    // The engine runs on the same record, sanitised.
    EngineSettings expected = *stored;
    expected.sanitize();
    EXPECT_EQ(s, expected);
    EXPECT_EQ(s.average_secs, 60.0f);

    // The next start reads engine.ron and copies nothing again.
    fs::remove(dir / "settings.pre-engine.ron");
    test::LogCapture second{kSettingsLogTarget};
    EXPECT_EQ(load_engine_settings(), expected);
    EXPECT_EQ(second.texts(), std::vector<std::string>{"info engine settings loaded"});
    EXPECT_EQ(names(), (std::vector<std::string>{"engine.ron", "settings.ron"}));
}

TEST_F(SettingsFiles, SplitGoesOnWhenTheCopyFails) {
    write_file(dir / "settings.ron", kCombined);
    block(dir / "settings.pre-engine.ron");
    const EngineSettings s = load_engine_settings();
    EXPECT_EQ(s.host, "ALSA");
    EXPECT_TRUE(fs::exists(dir / "engine.ron"));
    const auto lines = log.texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("warning settings.ron not copied before the split: ", 0), 0u)
        << lines[1];
}

TEST_F(SettingsFiles, ASettingsFileWithoutUsableEngineFieldsIsNotSplit) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"window fields only", "(dark_mode: false, folded: [\"A\"], wing_ip: \"10.0.0.2\")",
         "info settings.ron not split: it holds no engine settings"},
        {"empty record", "()", "info settings.ron not split: it holds no engine settings"},
        {"unparsable", "(host: \"ALSA\", host: \"PulseAudio\")", "info settings.ron not split: 1:"},
        {"not UTF-8", "(host: \"AL\xFFSA\")", "info settings.ron not split: invalid utf-8"},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        write_file(dir / "settings.ron", c.bytes);
        test::LogCapture lines{kSettingsLogTarget};

        // Not the record of an empty text, whose channel list would be empty.
        EXPECT_EQ(load_engine_settings(), EngineSettings::defaults()) << c.what;
        EXPECT_EQ(names(), std::vector<std::string>{"settings.ron"}) << c.what;
        EXPECT_EQ(read_file(dir / "settings.ron"), c.bytes) << c.what;
        const auto got = lines.texts();
        ASSERT_EQ(got.size(), 2u) << c.what;
        EXPECT_EQ(got[0].rfind(c.reason, 0), 0u) << c.what << ": " << got[0];
        EXPECT_EQ(got[1], "info no engine settings found, using defaults") << c.what;
    }
}

TEST_F(SettingsFiles, AnExistingEngineFileStopsTheSplit) {
    write_file(dir / "settings.ron", kCombined);
    write_file(dir / "engine.ron", "(host: \"PulseAudio\")");
    EXPECT_EQ(load_engine_settings().host, "PulseAudio");
    EXPECT_FALSE(fs::exists(dir / "settings.pre-engine.ron"));
    EXPECT_EQ(read_file(dir / "engine.ron"), "(host: \"PulseAudio\")");
}

// ---- settings.ron of the window ----

TEST_F(SettingsFiles, WindowSettingsMissingThenSavedReadBack) {
    EXPECT_EQ(Settings::load(), Settings{});
    EXPECT_EQ(log.texts(), std::vector<std::string>{"info no settings found, using defaults"});
    EXPECT_EQ(names(), std::vector<std::string>{});

    Settings::save(Settings{});
    EXPECT_EQ(read_file(dir / "settings.ron"), test::kDefaultWindowText);

    Settings s;
    s.left_width = 312.5f;
    s.folded = {"FOH", "Delay 1"};
    Settings::save(s);
    EXPECT_EQ(Settings::load(), s);
    EXPECT_EQ(log.texts().back(), "info settings loaded");
}

TEST_F(SettingsFiles, WindowSettingsRejectedFilesAreKept) {
    const std::string cases[] = {"(dark_mode: true, dark_mode: false)", "(ui_size: Huge)",
                                 "(spl_smoothing: 300)", "(folded: [\"\xC0\"])"};
    for (const std::string& bytes : cases) {
        write_file(dir / "settings.ron", bytes);
        test::LogCapture lines{kSettingsLogTarget};
        EXPECT_EQ(Settings::load(), Settings{}) << bytes;
        EXPECT_EQ(read_file(dir / "settings.ron.bad"), bytes);
        ASSERT_EQ(lines.texts().size(), 1u);
        EXPECT_EQ(lines.texts()[0].rfind("warning settings: ", 0), 0u) << lines.texts()[0];
    }
}

TEST_F(SettingsFiles, WindowSettingsAreClampedOnLoad) {
    write_file(dir / "settings.ron",
               "(spl_range_top_db: NaN, spl_range_bottom_db: 195.0, left_width: inf, "
               "right_width: 20000.0)");
    const Settings s = Settings::load();
    EXPECT_EQ(s.spl_range_bottom_db, 190.0f);
    EXPECT_EQ(s.spl_range_top_db, 200.0f);
    EXPECT_EQ(s.left_width, 0.0f);
    EXPECT_EQ(s.right_width, 10000.0f);
    // Read alone does not clamp.
    EXPECT_EQ(Settings::read(dir / "settings.ron").right_width, 20000.0f);
}

TEST_F(SettingsFiles, ProjectEntriesSurviveWindowSaves) {
    write_file(dir / "settings.ron",
               "(recent_projects: [\"/shows/a.kvproject\", \"/shows/b.kvproject\"], "
               "last_project: Some(\"/shows/a.kvproject\"), host: \"ALSA\")");
    Settings s = Settings::load();
    for (int i = 0; i < 3; ++i) {
        s.dark_mode = !s.dark_mode;
        Settings::save(s);
        s = Settings::load();
    }
    EXPECT_EQ(s.recent_projects,
              (std::vector<std::string>{"/shows/a.kvproject", "/shows/b.kvproject"}));
    EXPECT_EQ(s.last_project, "/shows/a.kvproject");
    // The engine's fields of an older file are dropped by the window's save.
    EXPECT_EQ(read_file(dir / "settings.ron").find("host"), std::string::npos);
}

TEST_F(SettingsFiles, WindowWithoutAConfigurationFolder) {
    write_file(home / "not-a-folder", "x");
    test::ScopedEnv blocked{"XDG_CONFIG_HOME", (home / "not-a-folder").string()};
    EXPECT_EQ(Settings::load(), Settings{});
    Settings::save(Settings{});
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"warning no config dir, using default settings"});
}

TEST(WindowSettingsClamp, RangeAndWidths) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        float top, bottom, left, right;
        float top_out, bottom_out, left_out, right_out;
    };
    const Case cases[] = {
        {"defaults", -20, -100, 0, 0, -20, -100, 0, 0},
        {"bottom below -200", -20, -500, 0, 0, -20, -200, 0, 0},
        {"bottom above 190", -20, 195, 0, 0, 200, 190, 0, 0},
        {"top too close", -100, -100, 0, 0, -90, -100, 0, 0},
        {"top above 200", 300, -100, 0, 0, 200, -100, 0, 0},
        {"top not a number", nan, -100, 0, 0, 0, -100, 0, 0},
        {"top not a number, bottom high", nan, 20, 0, 0, 30, 20, 0, 0},
        {"bottom not a number", -20, nan, 0, 0, 10, 0, 0, 0},
        {"bottom -inf", -20, -inf, 0, 0, -20, -200, 0, 0},
        {"widths out of range", -20, -100, -5, 20000, -20, -100, 0, 10000},
        {"widths not finite", -20, -100, inf, nan, -20, -100, 0, 0},
        {"widths kept", -20, -100, 312.5f, 10000, -20, -100, 312.5f, 10000},
    };
    for (const Case& c : cases) {
        Settings s;
        s.spl_range_top_db = c.top;
        s.spl_range_bottom_db = c.bottom;
        s.left_width = c.left;
        s.right_width = c.right;
        s.clamp_ranges();
        EXPECT_EQ(s.spl_range_top_db, c.top_out) << c.what;
        EXPECT_EQ(s.spl_range_bottom_db, c.bottom_out) << c.what;
        EXPECT_EQ(s.left_width, c.left_out) << c.what;
        EXPECT_EQ(s.right_width, c.right_out) << c.what;
    }
}

}  // namespace
}  // namespace kv::settings
