#include "project/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "log/testing/log_capture.hpp"
#include "project/file.hpp"
#include "project/names.hpp"
#include "util/files.hpp"
#include "util/testing/scratch.hpp"

namespace kv::project {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// ---- fixtures ----

using test::get;
using test::put;
using test::SealedFolder;

std::vector<std::string> file_names(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        out.push_back(it->path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
}

Session session_named(std::string name, bool dirty, bool with_trace = false) {
    Session s;
    s.position = "Position 1";
    s.name = std::move(name);
    s.dirty = dirty;
    if (with_trace) {
        Trace t = Trace::fresh("Main 1", 48000, 0, 0.5f,
                               std::vector<tf::GridValue>(tf::kGridLen, {1.0f, 0.0f, 0.9f}));
        t.source = "Main";
        s.sources = {"Main"};
        s.traces.push_back(std::move(t));
    }
    return s;
}

std::string file_bytes(const Session& s) {
    auto bytes = encode_session(s);
    EXPECT_TRUE(bytes.ok()) << bytes.error();
    return bytes.ok() ? *bytes : std::string();
}

std::string reader_error(std::string_view bytes) {
    auto r = read_session(bytes);
    EXPECT_FALSE(r.ok());
    return r.ok() ? std::string() : r.error();
}

// "W message" / "I message", one per logged line.
std::vector<std::string> logged(const test::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& l : capture.lines()) {
        const char* level = l.level == spdlog::level::warn   ? "W "
                            : l.level == spdlog::level::info ? "I "
                                                             : "? ";
        out.push_back(level + l.message);
    }
    return out;
}

// Every case runs in a configuration folder of its own under a private XDG_CONFIG_HOME, with
// local time fixed to Central European time and a manual clock on 12 December 2026, 14:05:30.
class ProjectStore : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = scratch_.path();
        keep_env("XDG_CONFIG_HOME");
        keep_env("TZ");
        ::setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        ::tzset();
        auto dir = config_dir("karvelt");
        ASSERT_TRUE(dir.has_value());
        config_ = *dir;
        projects_ = config_ / "projects";
        recovered_ = projects_ / "Recovered";
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_env_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        ::tzset();
    }

    StoreOpened start(RememberedProjects remembered = {}) {
        return open_project_store(
            config_,
            [this, remembered] {
                ++settings_reads_;
                return remembered;
            },
            clock_);
    }
    void later_start() { fs::create_directories(projects_); }

    test::ScratchDir scratch_;
    fs::path home_, config_, projects_, recovered_;
    ManualClock clock_{sys_days{2026y / December / 12} + 13h + 5min + 30s};
    int settings_reads_ = 0;
    test::LogCapture project_log_{"Karvelt::engine::project"};
    test::LogCapture trace_log_{"Karvelt::engine::trace"};

  private:
    void keep_env(const char* name) {
        const char* v = std::getenv(name);
        saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// ---- fresh starts ----

TEST_F(ProjectStore, FirstStartWithNothingMakesTheFoldersAndStartsFresh) {
    const StoreOpened first = start();
    EXPECT_TRUE(std::holds_alternative<store_start::Fresh>(first.start));
    EXPECT_FALSE(first.hold_autosave);
    EXPECT_TRUE(fs::is_directory(recovered_));
    EXPECT_EQ(settings_reads_, 1);

    const StoreOpened second = start();
    EXPECT_TRUE(std::holds_alternative<store_start::Fresh>(second.start));
    EXPECT_EQ(settings_reads_, 1);  // the window's settings matter on the first start only
    EXPECT_TRUE(logged(project_log_).empty());
    EXPECT_TRUE(logged(trace_log_).empty());
}

TEST_F(ProjectStore, RecoveredFolderIsMadeAgainOnLaterStarts) {
    later_start();
    start();
    EXPECT_TRUE(fs::is_directory(recovered_));
    EXPECT_EQ(settings_reads_, 0);
}

// ---- the autosave ----

TEST_F(ProjectStore, ResumesTheAutosave) {
    struct Case {
        const char* what;
        bool first_start;
        bool last_project;  // a remembered last project Show.kvproject that copies in
        Session autosave;
        std::string want_name;
        bool want_dirty;
    };
    const std::vector<Case> cases = {
        {"later start, named", false, false, session_named("Show", false), "Show", false},
        {"later start, unnamed", false, false, session_named("", false), "", false},
        {"later start, unnamed, last project ignored", false, true, session_named("", false), "",
         false},
        {"first start, unnamed, last project copied", true, true, session_named("", false), "Show",
         true},
        {"first start, unnamed, nothing remembered", true, false, session_named("", false), "",
         true},
        {"first start, named", true, true, session_named("Other", false), "Other", false},
        {"first start, named and dirty", true, true, session_named("Other", true), "Other", true},
    };
    for (const auto& c : cases) {
        fs::remove_all(config_);
        fs::create_directories(config_);
        if (!c.first_start) later_start();
        put(config_ / "autosave.kvproject", file_bytes(c.autosave));
        RememberedProjects window;
        if (c.last_project) {
            put(home_ / "old" / "Show.kvproject", file_bytes(session_named("", false)));
            window.last_project = (home_ / "old" / "Show.kvproject").string();
        }
        const StoreOpened opened = start(window);
        const auto* resumed = std::get_if<store_start::ResumeAutosave>(&opened.start);
        ASSERT_NE(resumed, nullptr) << c.what;
        Session want = c.autosave;
        want.name = c.want_name;
        want.dirty = c.want_dirty;
        EXPECT_EQ(resumed->session, want) << c.what;
        EXPECT_TRUE(fs::exists(config_ / "autosave.kvproject")) << c.what;
    }
}

TEST_F(ProjectStore, AutosaveComesBeforeTheLegacySession) {
    later_start();
    put(config_ / "autosave.kvproject", file_bytes(session_named("Show", false)));
    put(config_ / "session.ron", file_bytes(session_named("", false, true)));
    EXPECT_TRUE(std::holds_alternative<store_start::ResumeAutosave>(start().start));
    EXPECT_TRUE(fs::exists(config_ / "session.ron"));
}

TEST_F(ProjectStore, StampOfAMovedAsideAutosaveIsLocalTime) {
    struct Case {
        sys_seconds utc;
        std::string stamp;
    };
    const std::vector<Case> cases = {
        {sys_days{2026y / December / 12} + 13h + 5min + 59s, "2026-12-12 14.05"},  // CET
        {sys_days{2026y / July / 1} + 22h + 30min, "2026-07-02 00.30"},            // CEST
        {sys_days{2027y / January / 1} + 8h, "2027-01-01 09.00"},
    };
    later_start();
    for (const auto& c : cases) {
        clock_.set_wall(c.utc);
        put(config_ / "autosave.kvproject", "not a project");
        start();
        EXPECT_EQ(get(recovered_ / ("Autosave " + c.stamp + ".kvproject")), "not a project")
            << c.stamp;
    }
}

TEST_F(ProjectStore, UnreadableAutosaveIsMovedIntoRecovered) {
    later_start();
    const std::string junk = "Session(sources:[";  // cut short
    put(config_ / "autosave.kvproject", junk);
    const std::string error = reader_error(junk);

    const StoreOpened opened = start();
    EXPECT_TRUE(std::holds_alternative<store_start::Fresh>(opened.start));
    EXPECT_FALSE(opened.hold_autosave);
    const fs::path kept = recovered_ / "Autosave 2026-12-12 14.05.kvproject";
    EXPECT_FALSE(fs::exists(config_ / "autosave.kvproject"));
    EXPECT_EQ(get(kept), junk);
    EXPECT_EQ(logged(project_log_),
              (std::vector<std::string>{
                  "W autosave unreadable (" + error + "), kept as " + kept.string(),
              }));
    EXPECT_EQ(list_projects_in(config_),
              (std::vector<std::string>{"Recovered/Autosave 2026-12-12 14.05"}));

    // Within the same minute a second one takes the next number; the first stays as it was.
    put(config_ / "autosave.kvproject", "other junk");
    start();
    EXPECT_EQ(get(kept), junk);
    EXPECT_EQ(get(recovered_ / "Autosave 2026-12-12 14.05 2.kvproject"), "other junk");
}

TEST_F(ProjectStore, UnreadableAutosaveThatCannotBeMovedIsCopiedBeside) {
    later_start();
    put(recovered_, "a file where the folder belongs");
    put(config_ / "autosave.kvproject", "junk");
    const fs::path dest = recovered_ / "Autosave 2026-12-12 14.05.kvproject";
    const fs::path copy = config_ / "autosave.bad-2026-12-12 14.05.kvproject";

    const StoreOpened opened = start();
    EXPECT_TRUE(std::holds_alternative<store_start::Fresh>(opened.start));
    EXPECT_FALSE(opened.hold_autosave);  // a copy exists: the next autosave loses nothing
    EXPECT_EQ(get(config_ / "autosave.kvproject"), "junk");
    EXPECT_EQ(get(copy), "junk");
    EXPECT_EQ(logged(project_log_),
              (std::vector<std::string>{
                  "W autosave unreadable (" + reader_error("junk") + "), kept as " + dest.string(),
                  "W autosave not moved: Not a directory",
                  "W unreadable autosave copied to " + copy.string(),
              }));
}

TEST_F(ProjectStore, UnreadableAutosaveWithNowhereToGoHoldsOffTheAutosave) {
    later_start();
    put(recovered_, "a file where the folder belongs");
    put(config_ / "autosave.kvproject", "junk");
    StoreOpened opened;
    {
        SealedFolder seal(config_);
        opened = test::without_privileges([&] { return start(); });
    }
    EXPECT_TRUE(opened.hold_autosave);
    EXPECT_EQ(get(config_ / "autosave.kvproject"), "junk");
    const auto lines = logged(project_log_);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "W autosave not moved: Not a directory");
    EXPECT_TRUE(lines[2] ==
                    "W unreadable autosave left in place, autosave held off: Operation not "
                    "permitted" ||
                lines[2] ==
                    "W unreadable autosave left in place, autosave held off: Permission denied")
        << lines[2];
}

// ---- the legacy session ----

TEST_F(ProjectStore, LegacySession) {
    const std::string with_traces = file_bytes(session_named("", false, true));
    const std::string without = file_bytes(session_named("", false));
    struct Case {
        const char* what;
        std::string content;
        std::string earlier_import;  // an older session.ron.imported, when not empty
        bool imported;
        std::vector<std::string> files_after;
        std::vector<std::string> trace_log;
    };
    const std::vector<Case> cases = {
        {"with traces", with_traces, "", true, {"session.ron.imported"}, {}},
        {"plain text with traces",
         *project_file_text(with_traces),
         "",
         true,
         {"session.ron.imported"},
         {}},
        {"no trace", without, "", false, {"session.ron"}, {}},
        {"unreadable",
         "junk",
         "",
         false,
         {"session.ron"},
         {"W " + (config_ / "session.ron").string() + ": " + reader_error("junk")}},
        {"an earlier import is kept",
         with_traces,
         "earlier",
         true,
         {"session.ron.imported", "session.ron.imported.2"},
         {}},
    };
    for (const auto& c : cases) {
        fs::remove_all(config_);
        later_start();
        put(config_ / "session.ron", c.content);
        if (!c.earlier_import.empty()) put(config_ / "session.ron.imported", c.earlier_import);
        test::LogCapture trace_log("Karvelt::engine::trace");

        const StoreOpened opened = start();
        const auto* legacy = std::get_if<store_start::ImportLegacy>(&opened.start);
        EXPECT_EQ(legacy != nullptr, c.imported) << c.what;
        if (legacy) {
            EXPECT_EQ(legacy->session, *read_session(c.content)) << c.what;
        } else {
            EXPECT_TRUE(std::holds_alternative<store_start::Fresh>(opened.start)) << c.what;
        }
        std::vector<std::string> files;
        for (const auto& f : file_names(config_)) {
            if (f.starts_with("session.ron")) files.push_back(f);
        }
        EXPECT_EQ(files, c.files_after) << c.what;
        if (!c.earlier_import.empty()) {
            EXPECT_EQ(get(config_ / "session.ron.imported"), c.earlier_import);
            EXPECT_EQ(get(config_ / "session.ron.imported.2"), c.content);
        }
        EXPECT_EQ(logged(trace_log), c.trace_log) << c.what;
    }
    EXPECT_TRUE(logged(project_log_).empty());
}

// ---- the first start with this layout ----

TEST_F(ProjectStore, FirstStartBringsInWhatTheOlderLayoutLeft) {
    const fs::path a = home_ / "a" / "Show.kvproject";
    const fs::path b = home_ / "b" / "Show.kvproject";
    const fs::path same_as_a = home_ / "d" / "Show.kvproject";
    put(a, "bytes A");
    put(b, "bytes B");
    put(same_as_a, "bytes A");
    RememberedProjects window;
    window.last_project = a.string();
    window.recent_projects = {
        b.string(),
        (home_ / "a").string() + "//Show.kvproject",  // a again, spelled otherwise
        (home_ / "a" / "." / "Show.kvproject").string(),
        (home_ / "c" / "Gone.kvproject").string(),  // missing: skipped without a word
        a.string(),
        same_as_a.string(),
    };
    for (const char* old : {"autosave.kept.kvproject", "autosave.bad-x.kvproject",
                            "autosave.bad-2024-01-01 10.00.kvproject", "autosave.KEPT.kvproject",
                            "autosave.bad-x.txt", "autosave.lock"}) {
        put(config_ / old, old);
    }

    const StoreOpened opened = start(window);
    const auto* last = std::get_if<store_start::OpenLastProject>(&opened.start);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->name, "Show");

    EXPECT_EQ(file_names(projects_),
              (std::vector<std::string>{"Recovered", "Show 2.kvproject", "Show.kvproject"}));
    EXPECT_EQ(get(projects_ / "Show.kvproject"), "bytes A");
    EXPECT_EQ(get(projects_ / "Show 2.kvproject"), "bytes B");
    EXPECT_EQ(file_names(recovered_),
              (std::vector<std::string>{"autosave.bad-2024-01-01 10.00.kvproject",
                                        "autosave.bad-x.kvproject", "autosave.kept.kvproject"}));
    EXPECT_EQ(get(recovered_ / "autosave.kept.kvproject"), "autosave.kept.kvproject");
    EXPECT_TRUE(fs::exists(config_ / "autosave.KEPT.kvproject"));
    EXPECT_TRUE(fs::exists(config_ / "autosave.bad-x.txt"));
    EXPECT_FALSE(fs::exists(config_ / "autosave.lock"));

    const std::string copied = "I project copied into the projects folder";
    EXPECT_EQ(logged(project_log_), (std::vector<std::string>{
                                        copied + " from=" + a.string() + " name=Show",
                                        copied + " from=" + b.string() + " name=Show 2",
                                        copied + " from=" + same_as_a.string() + " name=Show",
                                    }));

    // Later starts leave such files where they are.
    put(config_ / "autosave.kept.kvproject", "again");
    const StoreOpened later = start(window);
    EXPECT_TRUE(std::holds_alternative<store_start::Fresh>(later.start));
    EXPECT_EQ(get(config_ / "autosave.kept.kvproject"), "again");
    EXPECT_EQ(settings_reads_, 1);
}

TEST_F(ProjectStore, FirstStartGoesOnToTheLegacySessionWhenTheLastProjectIsGone) {
    RememberedProjects window;
    window.last_project = (home_ / "gone" / "Show.kvproject").string();
    put(config_ / "session.ron", file_bytes(session_named("", false, true)));
    const StoreOpened opened = start(window);
    EXPECT_TRUE(std::holds_alternative<store_start::ImportLegacy>(opened.start));
    EXPECT_TRUE(logged(project_log_).empty());
}

TEST_F(ProjectStore, FirstStartInAFolderThatRefusesChangesStillStarts) {
    const fs::path last = home_ / "a" / "Show.kvproject";
    put(last, "bytes");
    put(config_ / "autosave.kept.kvproject", "kept");
    put(config_ / "autosave.lock", "");
    RememberedProjects window;
    window.last_project = last.string();
    StoreOpened opened;
    {
        SealedFolder seal(config_);
        opened = test::without_privileges([&] { return start(window); });
    }
    EXPECT_TRUE(std::holds_alternative<store_start::Fresh>(opened.start));
    const auto lines = logged(project_log_);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("W " + last.string() + " not copied: ")) << lines[0];
    EXPECT_EQ(lines[1], "W autosave.kept.kvproject not moved: No such file or directory");
    EXPECT_TRUE(fs::exists(config_ / "autosave.lock"));
    EXPECT_FALSE(fs::exists(projects_));
}

// ---- hostile files at the start-up paths ----

// A FIFO (whose blocking open waits for a writer for ever) and a link to /dev/zero (whose read
// never ends) at each path the start-up reads: each is an unreadable file, and the start goes on.
TEST_F(ProjectStore, FifosAndDevicesAtStartUpPathsAreUnreadableAndNeverBlock) {
    struct Plant {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    const Plant plants[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
    };
    const fs::path kept = recovered_ / "Autosave 2026-12-12 14.05.kvproject";
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.what);
        {
            SCOPED_TRACE("autosave");
            fs::remove_all(config_);
            later_start();
            plant.make(config_ / "autosave.kvproject");
            test::LogCapture project_log("Karvelt::engine::project");
            const StoreOpened opened = start();
            EXPECT_TRUE(std::holds_alternative<store_start::Fresh>(opened.start));
            EXPECT_FALSE(opened.hold_autosave);
            EXPECT_EQ(logged(project_log),
                      (std::vector<std::string>{"W autosave unreadable (not a regular file), "
                                                "kept as " +
                                                kept.string()}));
            EXPECT_FALSE(fs::exists(fs::symlink_status(config_ / "autosave.kvproject")));
            EXPECT_TRUE(fs::exists(fs::symlink_status(kept)));
        }
        {
            SCOPED_TRACE("legacy session");
            fs::remove_all(config_);
            later_start();
            plant.make(config_ / "session.ron");
            test::LogCapture trace_log("Karvelt::engine::trace");
            const StoreOpened opened = start();
            EXPECT_TRUE(std::holds_alternative<store_start::Fresh>(opened.start));
            EXPECT_EQ(logged(trace_log),
                      (std::vector<std::string>{"W " + (config_ / "session.ron").string() +
                                                ": not a regular file"}));
        }
        {
            SCOPED_TRACE("the window's last project at the first start");
            fs::remove_all(config_);
            fs::remove_all(home_ / "elsewhere");
            fs::create_directories(home_ / "elsewhere");
            const fs::path last = home_ / "elsewhere" / "Show.kvproject";
            plant.make(last);
            RememberedProjects window;
            window.last_project = last.string();
            const StoreOpened opened = start(window);
            EXPECT_TRUE(std::holds_alternative<store_start::Fresh>(opened.start));
            EXPECT_EQ(list_projects_in(config_), std::vector<std::string>{});
        }
    }
}

// ---- leftovers of a killed process ----

TEST_F(ProjectStore, StaleTemporariesAreRemovedAtStart) {
    later_start();
    const std::string dead = "2147483647";  // above any pid_max: no such process
    const std::string alive = std::to_string(::getpid());
    const fs::path stale_autosave = config_ / ("autosave.kvproject." + dead + ".0.tmp");
    const fs::path stale_project = projects_ / ("Show.kvproject." + dead + ".4.tmp");
    const fs::path stale_copy = projects_ / (".incoming.kvproject." + dead + ".1.tmp");
    const fs::path ours = projects_ / ("Show.kvproject." + alive + ".5.tmp");
    // The window's settings and the calibration library are written the same way.
    const fs::path stale_settings = config_ / ("settings.ron." + dead + ".0.tmp");
    const fs::path stale_calibration = config_ / "miccal" / ("mic.txt." + dead + ".0.tmp");
    fs::create_directories(config_ / "miccal");
    for (const auto& p :
         {stale_autosave, stale_project, stale_copy, ours, stale_settings, stale_calibration})
        put(p, "partial");

    start();
    EXPECT_FALSE(fs::exists(stale_autosave));
    EXPECT_FALSE(fs::exists(stale_project));
    EXPECT_FALSE(fs::exists(stale_copy));
    EXPECT_FALSE(fs::exists(stale_settings));
    EXPECT_FALSE(fs::exists(stale_calibration));
    EXPECT_TRUE(fs::exists(ours));  // a write of this process may still be under way
    auto lines = logged(project_log_);
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> want = {
        "I stale temporary file removed path=" + stale_autosave.string(),
        "I stale temporary file removed path=" + stale_project.string(),
        "I stale temporary file removed path=" + stale_copy.string(),
        "I stale temporary file removed path=" + stale_settings.string(),
        "I stale temporary file removed path=" + stale_calibration.string(),
    };
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace kv::project
