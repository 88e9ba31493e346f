// The real `karvelt --engine` against project files made to lock every client out (texts of
// megabytes that compress to nothing, more traces than one line holds) at each path that loads a
// project (Open, Import, the autosave at start), against running out of memory as a project is
// taken over, and against a FIFO at its log file. Each case runs in a network namespace of
// its own (the test runs under tools/in-netns.sh) with a private configuration folder; clients read
// as every client does, with the protocol's own line reader and its 64 MiB limit.
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "engine/server.hpp"
#include "engine/tests/engine_process.hpp"
#include "engine/tests/line_client.hpp"
#include "log/log.hpp"
#include "project/file.hpp"
#include "project/records.hpp"
#include "proto/command.hpp"
#include "proto/to_ui.hpp"
#include "tf/grid.hpp"
#include "util/base64.hpp"
#include "util/testing/scratch.hpp"

namespace kv::engine::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---- the files ----------------------------------------------------------------------------------

project::Trace empty_trace() {
    project::Trace t = project::Trace::fresh(
        "", 48000, 0, 0.0f, std::vector<tf::GridValue>(tf::kGridLen, {0.0f, 0.0f, 0.0f}));
    t.source.clear();
    t.position.clear();
    return t;
}

struct Reproducer {
    const char* what;
    project::Session (*session)();
    bool refused;  // else opened, its texts cut
};

const Reproducer kReproducers[] = {
    {"a console route to 14 MiB of control characters",
     [] {
         project::Session s;
         s.sources = {"Main"};
         project::Source strip = project::Source::named("Main");
         strip.routes.push_back(
             project::Route{"", {}, project::WingDest{std::string(14 << 20, '\x01')}});
         s.design.sources = {strip};
         return s;
     },
     false},
    {"a project name of 14 MiB",
     [] {
         project::Session s;
         s.sources = {"Main"};
         s.name = std::string(14 << 20, 'n');
         return s;
     },
     false},
    {"20,000 empty traces",
     [] {
         project::Session s;
         s.traces.assign(20000, empty_trace());
         return s;
     },
     true},
    // Few enough traces, but each holding a stored view of 20,000 columns.
    {"1,200 traces of long stored views",
     [] {
         project::Trace t = empty_trace();
         t.ir.assign(20000, 0.0f);
         project::Session s;
         s.traces.assign(1200, t);
         return s;
     },
     true},
};

enum class Path { Open, Import, Autosave };

void PrintTo(Path path, std::ostream* out) {
    static const char* const kNames[] = {"Open", "Import", "Autosave"};
    *out << kNames[static_cast<int>(path)];
}

class HostileProjectTest : public ::testing::TestWithParam<std::tuple<int, Path>> {
  protected:
    fs::path config() const { return dir.path() / "velmora" / "karvelt" / "config"; }
    fs::path recovered() const { return config() / "projects" / "Recovered"; }

    std::vector<std::string> recovered_files() const {
        std::vector<std::string> names;
        if (fs::exists(recovered())) {
            for (const auto& e : fs::directory_iterator(recovered()))
                names.push_back(e.path().filename().string());
        }
        return names;
    }

    kv::test::ScratchDir dir;
};

// Whatever the file, every client connects and reads its state within the line limit: at once, and
// after the file was opened, imported or resumed. Texts come in cut to 120 characters; a project
// that cannot fit a line is refused with its size, and a refused autosave is kept in the recovered
// folder, not read again at the next start.
TEST_P(HostileProjectTest, EveryClientConnectsWhateverTheFile) {
    const Reproducer& r = kReproducers[std::get<0>(GetParam())];
    const Path path = std::get<1>(GetParam());
    const std::string bytes = project::encode_session(r.session()).value();
    ASSERT_LT(bytes.size(), 1u << 20);
    fs::create_directories(recovered());
    if (path == Path::Open) kv::test::put(config() / "projects" / "R.kvproject", bytes);
    if (path == Path::Autosave) kv::test::put(config() / "autosave.kvproject", bytes);

    std::optional<EngineProcess> engine(std::in_place, dir.path());
    auto a = line_client_when_listening();
    ASSERT_TRUE(a) << "no engine listening within 10 s";
    auto state = a->greet();
    ASSERT_TRUE(state) << "no state a client can read";

    std::optional<proto::Delta> answer;
    if (path == Path::Open) {
        a->send("Open(\"R\")\n");
        answer = a->loaded_or_notice();
    } else if (path == Path::Import) {
        a->send(proto::Command(proto::cmd::Import{"R", base64::encode(bytes)}).to_line().value());
        answer = a->loaded_or_notice();
    } else if (!r.refused) {
        answer = proto::delta::Loaded{state->project, state->file};
    }
    if (r.refused) {
        if (path == Path::Autosave) {
            EXPECT_TRUE(state->project.traces.empty());
            EXPECT_FALSE(fs::exists(config() / "autosave.kvproject"));
            const auto kept = recovered_files();
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(kv::test::get(recovered() / kept[0]), bytes);
        } else {
            ASSERT_TRUE(answer) << "neither a notice nor a project came";
            const auto* notice = std::get_if<proto::delta::Notice>(&*answer);
            ASSERT_TRUE(notice) << "the project was taken over";
            EXPECT_TRUE(notice->text.starts_with("The project could not be opened: "))
                << notice->text;
            EXPECT_TRUE(notice->text.ends_with(" more than the 67108864 a line may hold"))
                << notice->text;
        }
    } else {
        ASSERT_TRUE(answer) << "neither a notice nor a project came";
        const auto* loaded = std::get_if<proto::delta::Loaded>(&*answer);
        ASSERT_TRUE(loaded) << std::get<proto::delta::Notice>(*answer).text;
        ASSERT_EQ(loaded->project.design.sources.size(), 1u);
        for (const auto& route : loaded->project.design.sources[0].routes)
            EXPECT_EQ(std::get<project::WingDest>(route.dest).target, std::string(120, '\x01'));
        if (path == Path::Autosave) {
            EXPECT_LE(loaded->file.name.size(), 120u);
        }
    }

    LineClient b;
    EXPECT_TRUE(b.greet()) << "a later client reads no state";
    a->send("Shutdown\n");
    EXPECT_EQ(engine->wait_exit(), 0);

    if (path == Path::Autosave && r.refused) {
        // The next start neither reads it again nor moves anything.
        engine.emplace(dir.path());
        auto c = line_client_when_listening();
        ASSERT_TRUE(c && c->greet());
        EXPECT_EQ(recovered_files().size(), 1u);
        c->send("Shutdown\n");
        EXPECT_EQ(engine->wait_exit(), 0);
    }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<int, Path>>& info) {
    static const char* const kFiles[] = {"RouteTarget", "ProjectName", "EmptyTraces", "LongViews"};
    static const char* const kPaths[] = {"Opened", "Imported", "AsTheAutosave"};
    return std::string(kFiles[std::get<0>(info.param)]) +
           kPaths[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Each, HostileProjectTest,
                         ::testing::Combine(::testing::Range(0, 4),
                                            ::testing::Values(Path::Open, Path::Import,
                                                              Path::Autosave)),
                         case_name);

// ---- running out of memory ----------------------------------------------------------------------

std::size_t status_kb(pid_t pid, std::string_view key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stoul(line.substr(key.size()));
    return 0;
}

// An autosave that reads in a few megabytes but whose take-over needs a hundred more (90,000
// sources, each given its strip) under an address-space limit that the engine's own start fits in
// with 48 MiB to spare: the take-over fails as a load does, the autosave goes to the recovered
// folder, clients connect, and the next start under the same limit does not read it again.
TEST(ProjectTakeOver, AnAutosaveTheEngineHasNoMemoryForIsSetAside) {
    // One malloc arena in every start: how many 64 MiB arenas the threads make depends on their
    // timing, which would move the engine's footprint between the start measured and the next.
    kv::test::ScopedEnv arenas("MALLOC_ARENA_MAX", "1");
    kv::test::ScratchDir dir;
    const fs::path config = dir.path() / "velmora" / "karvelt" / "config";
    fs::create_directories(config / "projects" / "Recovered");
    rlim_t limit = 0;
    {
        EngineProcess engine(dir.path());
        auto a = line_client_when_listening();
        ASSERT_TRUE(a && a->greet());
        limit = static_cast<rlim_t>(status_kb(engine.pid(), "VmPeak:")) * 1024 + (48u << 20);
        a->send("Shutdown\n");
        ASSERT_EQ(engine.wait_exit(), 0);
    }
    ASSERT_GT(limit, rlim_t{48u << 20});
    project::Session s;
    for (int i = 0; i < 90000; ++i)
        s.sources.push_back("S" + std::to_string(i));
    const std::string bytes = project::encode_session(s).value();
    kv::test::put(config / "autosave.kvproject", bytes);

    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "first start" : "next start");
        EngineProcess engine(dir.path(), std::nullopt, limit);
        auto a = line_client_when_listening();
        ASSERT_TRUE(a) << "no engine listening within 10 s";
        auto state = a->greet();
        ASSERT_TRUE(state) << "no state a client can read";
        EXPECT_TRUE(state->project.sources.empty());
        // The next start finds the autosave of the empty project the first one shut down with.
        if (start == 0) {
            EXPECT_FALSE(fs::exists(config / "autosave.kvproject"));
        }
        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(config / "projects" / "Recovered"))
            kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kv::test::get(kept[0]), bytes);
        a->send("Shutdown\n");
        EXPECT_EQ(engine.wait_exit(), 0);
    }
    std::size_t set_aside = 0;
    for (const auto& e : fs::directory_iterator(config / "logs")) {
        std::ifstream in(e.path());
        for (std::string line; std::getline(in, line);)
            set_aside += line.find("autosave unreadable (out of memory)") != std::string::npos;
    }
    EXPECT_EQ(set_aside, 1u);
}

// ---- the log file ------------------------------------------------------------------------------

// A FIFO at the day's log file (today's and tomorrow's, should the start cross midnight) does not
// hold the engine before it listens.
TEST(EngineLog, AFifoAtTheLogFileDoesNotHoldTheEngine) {
    kv::test::ScratchDir dir;
    const fs::path logs = dir.path() / "velmora" / "karvelt" / "config" / "logs";
    fs::create_directories(logs);
    const auto now = std::chrono::system_clock::now();
    for (auto t : {now, now + std::chrono::hours(24)}) {
        const fs::path fifo = logs / log::log_file_name("karvelt-engine", t);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    EngineProcess engine(dir.path());
    auto a = line_client_when_listening();
    ASSERT_TRUE(a) << "no engine listening within 10 s";
    EXPECT_TRUE(a->greet());
    a->send("Shutdown\n");
    EXPECT_EQ(engine.wait_exit(), 0);
}

}  // namespace
}  // namespace kv::engine::test
