/*
 * Runs the jobs that open, import and hand over a project, and checks the Loaded message each one
 * posts through its report. A report owns the sending end of a channel, so a closed channel shows
 * that the jobs have let go of it and that no further message can come. Some cases call a job
 * directly on the test's thread; others post it to a JobPool, where answers are matched to
 * requests by ticket. The jobs find their folder through XDG_CONFIG_HOME, so the fixture points
 * that variable at a scratch folder before each case and restores it afterwards.
 */
#include "project/jobs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "project/file.hpp"
#include "project/names.hpp"
#include "util/base64.hpp"
#include "util/channel.hpp"
#include "util/files.hpp"
#include "util/testing/scratch.hpp"

namespace kv::project {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- fixtures ----

using test::get;
using test::put;

// The grid is tf::kGridLen copies of one value and the numbers are fixed, so two traces made here
// are given nothing different but their name and source.
Trace grid_trace(std::string name, std::string source) {
    Trace t = Trace::fresh(std::move(name), 48000, 0, 0.5f,
                           std::vector<tf::GridValue>(tf::kGridLen, {1.0f, 0.0f, 0.9f}));
    t.source = std::move(source);
    return t;
}

// The trace names "Main", the one source in the list. Only the trace name varies between sessions,
// which is enough to give the tests files with different bytes.
Session session_of(std::string trace_name) {
    Session s;
    s.position = "Position 1";
    s.sources = {"Main"};
    s.traces.push_back(grid_trace(std::move(trace_name), "Main"));
    return s;
}

// A failed encoding is recorded as a test failure and yields an empty string, so the error case is
// not dereferenced.
std::string file_bytes(const Session& s) {
    auto bytes = encode_session(s);
    EXPECT_TRUE(bytes.ok()) << bytes.error();
    return bytes.ok() ? *bytes : std::string();
}

// What the owner would adopt from these file bytes.
LoadedProject expected_project(std::string_view bytes) {
    // Takes the same bytes through read_session and from_session directly, with the same null last
    // argument the tests give the jobs, so a job's result can be compared as a whole value.
    auto session = read_session(bytes);
    EXPECT_TRUE(session.ok()) << session.error();
    auto project = Project::from_session(std::move(*session), nullptr);
    EXPECT_TRUE(project.ok()) << project.error();
    return std::move(*project);
}

// The report an owner would give: into a channel whose closing shows that every job let go.
LoadedReport into(Sender<Loaded> tx) {
    // The lambda owns its sender, so the channel stays open as long as a copy of the report is
    // alive somewhere. Passing an lvalue sender copies it, which lets several jobs share one
    // channel.
    return [tx = std::move(tx)](Loaded m) { tx.send(std::move(m)); };
}

// Takes every message the jobs posted; the channel closes once every job has let go of its
// report, so an extra or a missing message shows.
std::vector<Loaded> all_messages(Receiver<Loaded>& rx) {
    std::vector<Loaded> out;
    for (;;) {
        // The deadline starts afresh for each message, so a job that never answers fails the test
        // after 20 seconds instead of hanging it.
        auto m = rx.recv_until(std::chrono::steady_clock::now() + 20s);
        if (!m) {
            // A timeout also ends the loop, but then a sender is still alive, so the error must be
            // closed and nothing else.
            EXPECT_EQ(m.error(), RecvError::closed) << "a job kept its report";
            return out;
        }
        out.push_back(std::move(*m));
    }
}

// The one message of a job run on this thread.
template <class Job>
Loaded one_message(Job&& job) {
    // The sender is moved into a temporary report that dies when the call to the job ends. The
    // channel is therefore closed before all_messages reads it, unless the job kept a copy.
    auto [tx, rx] = channel<Loaded>();
    job(into(std::move(tx)));
    auto got = all_messages(rx);
    EXPECT_EQ(got.size(), 1u);
    // A placeholder with ticket 0 keeps front() from being called on an empty vector; the failure
    // is already recorded above.
    if (got.empty()) return {0, Err(std::string("no message")), {}, false};
    return std::move(got.front());
}

// Success gets a fixed text too, so one string comparison covers both outcomes and a map of
// tickets can hold either.
std::string error_of(const Loaded& m) {
    return m.result.ok() ? "(loaded)" : m.result.error();
}

// A private XDG_CONFIG_HOME for every case.
class ProjectJobs : public ::testing::Test {
  protected:
    // The variable must be set before config_dir is asked, because the paths kept here have to be
    // the ones the jobs will work out for themselves.
    void SetUp() override {
        home_ = scratch_.path();
        // An optional keeps an unset variable apart from one set to an empty string, so TearDown
        // can restore either state exactly.
        if (const char* v = std::getenv("XDG_CONFIG_HOME")) saved_ = v;
        ::setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
        auto dir = config_dir("karvelt");
        ASSERT_TRUE(dir.has_value());
        config_ = *dir;
        projects_ = config_ / "projects";
    }
    // The environment belongs to the whole process, so a value left behind would reach the tests
    // that run after this one.
    void TearDown() override {
        if (saved_) {
            ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }

    // Runs the job on the calling thread, so the captured references stay valid and the file is
    // stored, or refused, by the time this returns.
    Loaded import(std::string name, std::string data, std::uint64_t ticket = 7) {
        return one_message([&](const LoadedReport& report) {
            import_project_job(report, name, data, ticket, nullptr);
        });
    }
    Loaded open(std::string name, std::uint64_t ticket = 9) {
        return one_message(
            [&](const LoadedReport& report) { open_project_job(report, name, ticket, nullptr); });
    }

    test::ScratchDir scratch_;
    fs::path home_, config_, projects_;
    // Empty when the variable was not set before the case.
    std::optional<std::string> saved_;
};

// ---- import ----

TEST_F(ProjectJobs, ImportRefusesWhatIsNotAProjectFileAndStoresNothing) {
    const std::string not_project = "hello";
    struct Case {
        const char* what;
        std::string data;
        std::string reason;
    };
    // The expected reasons come from the decoder and the session reader themselves, so the table
    // pins how a reason is passed on, not its wording. "aGk=" is the canonical form of "hi";
    // "aGl=" differs only in the two spare low bits of its third character, which must be zero.
    // The last row is valid base64, so it gets past decoding and fails in read_session.
    const std::vector<Case> cases = {
        {"not base64", "!!!!", base64::decode("!!!!").error()},
        {"no padding", "aGk", base64::decode("aGk").error()},
        {"not canonical", "aGl=", base64::decode("aGl=").error()},
        {"not a project file", base64::encode(not_project), read_session(not_project).error()},
    };
    for (const auto& c : cases) {
        const auto m = import("Show", c.data, 3);
        EXPECT_EQ(m.ticket, 3u) << c.what;
        EXPECT_EQ(error_of(m), "\"Show\" not imported: " + c.reason) << c.what;
        EXPECT_EQ(m.name, "") << c.what;
        EXPECT_FALSE(m.dirty) << c.what;
        // Checked after each row, so a refused import that left a file behind is pinned to its
        // input.
        EXPECT_TRUE(list_project_names(projects_).empty()) << c.what;
    }
    // A name of any length is quoted cut short.
    const auto m = import(std::string(20000, 'N'), "!!!!", 4);
    // The quote keeps 120 of the 20000 characters and marks the cut with an ellipsis inside the
    // quotation marks.
    EXPECT_EQ(error_of(m), "\"" + std::string(120, 'N') +
                               "\u2026\" not imported: " + base64::decode("!!!!").error());
}

TEST_F(ProjectJobs, ImportStoresUnderAFreeNameAndOpensIt) {
    const std::string theirs = file_bytes(session_of("Theirs"));
    const std::string ours = file_bytes(session_of("Ours"));
    // The session file's text form, imported later to show that the job stores the bytes it was
    // given rather than encoding the session again.
    const std::string plain = *project_file_text(file_bytes(session_of("Plain")));
    // Takes the name before the first import, so "Show" with other bytes has to move on to "Show
    // 2".
    put(projects_ / "Show.kvproject", theirs);

    struct Step {
        std::string name;
        std::string bytes;
        std::string stored;
    };
    // The steps share one folder and depend on their order: the first stores "Show 2", and the
    // second finds those same bytes there and adds no file.
    const std::vector<Step> steps = {
        {"Show", ours, "Show 2"}, {"Show", ours, "Show 2"},  // the same file again reuses its name
        {"SHOW", theirs, "Show"},  // the same bytes as the stored Show, in any letter case
        {"con", ours, "con-"},    {" a/b ", plain, "a-b"},  // plain text is stored as it came
    };
    std::uint64_t ticket = 100;
    for (const auto& s : steps) {
        const auto m = import(s.name, base64::encode(s.bytes), ++ticket);
        ASSERT_TRUE(m.result.ok()) << s.name << ": " << m.result.error();
        EXPECT_EQ(m.ticket, ticket);
        EXPECT_EQ(m.name, s.stored) << s.name;
        EXPECT_FALSE(m.dirty);
        EXPECT_EQ(*m.result, expected_project(s.bytes)) << s.name;
        // Compares the stored file byte for byte, since an equal project could also come from a
        // rewritten file.
        EXPECT_EQ(get(projects_ / (s.stored + ".kvproject")), s.bytes) << s.name;
    }
    EXPECT_EQ(get(projects_ / "Show.kvproject"), theirs);
    // Five imports leave three new files beside the original, listed without regard to letter
    // case, so "con-" comes before "Show".
    EXPECT_EQ(list_project_names(projects_),
              (std::vector<std::string>{"a-b", "con-", "Show", "Show 2"}));
}

TEST_F(ProjectJobs, ImportFailsWhereItCannotStore) {
    const std::string bytes = file_bytes(session_of("T"));
    // A regular file at the folder's path makes it impossible to create the folder or to store
    // anything in it.
    put(projects_, "a file where the folder belongs");
    const auto m = import("Show", base64::encode(bytes));
    EXPECT_TRUE(error_of(m).starts_with("\"Show\" not imported: ")) << error_of(m);
    // Together with the prefix check this demands that some reason follows, without pinning the
    // system's wording.
    EXPECT_NE(error_of(m), "\"Show\" not imported: ");
    EXPECT_EQ(get(projects_), "a file where the folder belongs");

    // Without a configuration folder.
    put(home_ / "file", "x");
    ::setenv("XDG_CONFIG_HOME", (home_ / "file" / "below").c_str(), 1);
    EXPECT_EQ(error_of(import("Show", base64::encode(bytes))),
              "\"Show\" not imported: no config folder");
}

TEST_F(ProjectJobs, ImportsAtOnceGetNamesOfTheirOwn) {
    JobPool pool(std::string(kJobThread), 6);  // all six at once
    auto [tx, rx] = channel<Loaded>();
    std::map<std::uint64_t, std::string> bytes_of;
    for (std::uint64_t ticket = 1; ticket <= 6; ++ticket) {
        // Each ticket gets its own trace name and so its own bytes; equal bytes would let two
        // imports share one stored name.
        bytes_of[ticket] = file_bytes(session_of("T" + std::to_string(ticket)));
        start_import_project_job(pool, into(tx), "Show", base64::encode(bytes_of[ticket]), ticket,
                                 nullptr);
    }
    { auto drop = std::move(tx); }
    // The test's own sender is dropped just above; while it lived, the channel could not close and
    // this call would run into its deadline.
    const auto got = all_messages(rx);
    ASSERT_EQ(got.size(), 6u);
    std::set<std::string> names;
    for (const auto& m : got) {
        ASSERT_TRUE(m.result.ok()) << m.result.error();
        names.insert(m.name);
        // Which import gets which number depends on timing, so the file is matched to its request
        // through the ticket.
        EXPECT_EQ(get(projects_ / (m.name + ".kvproject")), bytes_of.at(m.ticket));
    }
    EXPECT_EQ(names,
              (std::set<std::string>{"Show", "Show 2", "Show 3", "Show 4", "Show 5", "Show 6"}));
}

// ---- open ----

TEST_F(ProjectJobs, OpenTable) {
    const std::string show = file_bytes(session_of("Show trace"));
    const std::string autosave = file_bytes(session_of("Autosaved"));
    put(projects_ / "Show.kvproject", show);
    put(projects_ / "Junk.kvproject", "junk");
    put(projects_ / "Recovered" / "Autosave 2026-12-12 14.05.kvproject", autosave);

    struct Case {
        std::string name;
        std::string error;  // empty: opens
        std::string opened_as;
        bool dirty;
        std::string bytes;
    };
    // A recovered file opens with an empty name and marked dirty, while a stored project opens
    // under its stored spelling and clean. The "Recovered/" prefix is matched exactly, as
    // "recovered/x" shows, but the name after it is found in any letter case.
    const std::vector<Case> cases = {
        {"Show", "", "Show", false, show},
        {"  Show  ", "", "Show", false, show},
        {"show", "", "Show", false, show},  // the stored spelling names it
        {"Recovered/Autosave 2026-12-12 14.05", "", "", true, autosave},
        {"Recovered/autosave 2026-12-12 14.05", "", "", true, autosave},
        {"Missing", "No such file or directory", "", false, ""},
        {"Recovered/Missing", "No such file or directory", "", false, ""},
        {"Junk", read_session("junk").error(), "", false, ""},
        {"a/b", "\"a/b\" is not a project name", "", false, ""},
        {"recovered/x", "\"recovered/x\" is not a project name", "", false, ""},
        {"a:b", std::string(kProjectNameRule), "", false, ""},
        {"com1", "\"com1\" is a name Windows keeps for itself", "", false, ""},
    };
    std::uint64_t ticket = 40;
    for (const auto& c : cases) {
        const auto m = open(c.name, ++ticket);
        EXPECT_EQ(m.ticket, ticket) << c.name;
        EXPECT_EQ(m.name, c.opened_as) << c.name;
        EXPECT_EQ(m.dirty, c.dirty) << c.name;
        if (c.error.empty()) {
            ASSERT_TRUE(m.result.ok()) << c.name << ": " << m.result.error();
            EXPECT_EQ(*m.result, expected_project(c.bytes)) << c.name;
        } else {
            EXPECT_EQ(error_of(m), c.error) << c.name;
        }
    }

    ::setenv("XDG_CONFIG_HOME", (projects_ / "Show.kvproject" / "below").c_str(), 1);
    // The variable now points below the file Show.kvproject, so the lookup fails before the name
    // is searched for. The text stands alone, without the prefix that an import adds.
    EXPECT_EQ(error_of(open("Show")), "no config folder");
}

// ---- new ----

void throwing_sanitizer(Source&) {
    // Handed to a job in place of the null last argument, to make it throw while it runs on a pool
    // thread.
    throw std::runtime_error("strip sanitiser failed");
}

TEST_F(ProjectJobs, SendLoadedProjectPostsTheSessionOrTheError) {
    // Passed as an lvalue, so it is still whole when the expected project is built from it below.
    const Session session = session_of("New");
    auto made = one_message(
        [&](const LoadedReport& report) { send_loaded_project(report, session, 5, nullptr); });
    EXPECT_EQ(made.ticket, 5u);
    ASSERT_TRUE(made.result.ok()) << made.result.error();
    EXPECT_EQ(*made.result, *Project::from_session(session, nullptr));
    EXPECT_EQ(made.name, "");
    EXPECT_FALSE(made.dirty);

    // The argument may be an error instead of a session; the job then posts that text as it
    // stands, under the given ticket.
    auto refused = one_message([&](const LoadedReport& report) {
        send_loaded_project(report, Err(std::string("prepared badly")), 6, nullptr);
    });
    EXPECT_EQ(refused.ticket, 6u);
    EXPECT_EQ(error_of(refused), "prepared badly");

    // A trace that fails its check: the take-over's text, unchanged.
    Session bad = session_of("Broken");
    // One missing confidence value is enough for check() to return a text, which the message must
    // carry unchanged.
    bad.traces[0].confidence.pop_back();
    auto checked = one_message(
        [&](const LoadedReport& report) { send_loaded_project(report, bad, 8, nullptr); });
    EXPECT_EQ(error_of(checked), *bad.traces[0].check());
    EXPECT_EQ(checked.name, "");
}

// ---- one message per job ----

TEST_F(ProjectJobs, EveryJobAnswersItsTicketOnce) {
    put(projects_ / "Show.kvproject", file_bytes(session_of("T")));
    // With two threads the answers can arrive in any order, so they are gathered by ticket below.
    JobPool pool(std::string(kJobThread), 2);
    auto [tx, rx] = channel<Loaded>();
    start_open_project_job(pool, into(tx), "Show", 11, nullptr);
    start_open_project_job(pool, into(tx), "Missing", 12, nullptr);
    start_import_project_job(pool, into(tx), "X", "!!", 13, nullptr);
    start_send_loaded_project(pool, into(tx), session_of("N"), 14, nullptr);
    start_send_loaded_project(pool, into(tx), Err(std::string("no")), 15, nullptr);
    // A job that panics still answers, with the panic's text.
    start_send_loaded_project(pool, into(tx), session_of("P"), 16, throwing_sanitizer);
    { auto drop = std::move(tx); }

    std::map<std::uint64_t, std::string> seen;
    for (const auto& m : all_messages(rx)) {
        // Tested before the assignment, because the map would silently overwrite a first answer
        // with a second.
        EXPECT_FALSE(seen.count(m.ticket)) << "ticket " << m.ticket << " answered twice";
        seen[m.ticket] = error_of(m);
    }
    // Comparing whole maps also catches a ticket that got no answer and one that nobody asked for.
    EXPECT_EQ(seen, (std::map<std::uint64_t, std::string>{
                        {11, "(loaded)"},
                        {12, "No such file or directory"},
                        {13, "\"X\" not imported: " + base64::decode("!!").error()},
                        {14, "(loaded)"},
                        {15, "no"},
                        {16, "strip sanitiser failed"},
                    }));
}

TEST_F(ProjectJobs, JobsThePoolNeverRunsAnswerTheirTicketsWithTheReason) {
    put(projects_ / "Show.kvproject", file_bytes(session_of("T")));
    auto pool = std::make_unique<JobPool>(std::string(kJobThread), 1);
    // A job of someone else's holds the pool's one thread until the gate opens.
    std::promise<void> inside;
    std::promise<void> gate;
    // A shared future can be copied into the job, while the test keeps the promise that releases
    // it.
    auto opened = gate.get_future().share();
    pool->post(
        [&inside, opened] {
            inside.set_value();
            opened.wait();
        },
        [](std::string_view) {});
    // From here on the pool's one thread is known to be busy, so the three jobs posted next stay
    // in the queue.
    inside.get_future().wait();

    auto [tx, rx] = channel<Loaded>();
    start_open_project_job(*pool, into(tx), "Show", 21, nullptr);
    start_import_project_job(*pool, into(tx), "X", base64::encode(file_bytes(session_of("U"))), 22,
                             nullptr);
    start_send_loaded_project(*pool, into(tx), session_of("N"), 23, nullptr);
    // Stopping answers the queued jobs at once, then waits for the running one.
    std::thread stopper([&] { pool->stop(); });
    std::map<std::uint64_t, std::string> seen;
    // Reads exactly three messages instead of waiting for the channel to close, because the test
    // still holds a sender for the late job.
    for (int i = 0; i < 3; ++i) {
        auto m = rx.recv_until(std::chrono::steady_clock::now() + 20s);
        if (!m) {
            ADD_FAILURE() << "a queued job was not answered at the stop";
            break;  // and open the gate, or the stop waits for ever
        }
        EXPECT_FALSE(seen.count(m->ticket)) << "ticket " << m->ticket << " answered twice";
        seen[m->ticket] = error_of(*m);
    }
    // The gate has to open before the join, or the two would wait for each other.
    gate.set_value();
    stopper.join();
    // Posted after the stop: answered before the call returns.
    start_open_project_job(*pool, into(tx), "Show", 24, nullptr);
    // try_recv does not wait, so a message found here was sent before the call above returned.
    auto late = rx.try_recv();
    ASSERT_TRUE(late.ok());
    seen[late->ticket] = error_of(*late);
    { auto drop = std::move(tx); }
    EXPECT_TRUE(all_messages(rx).empty());
    const std::string stopped(JobPool::kStopped);
    EXPECT_EQ(seen, (std::map<std::uint64_t, std::string>{
                        {21, stopped}, {22, stopped}, {23, stopped}, {24, stopped}}));
    // Nothing ran: the import stored nothing.
    EXPECT_EQ(list_project_names(projects_), (std::vector<std::string>{"Show"}));
}

TEST_F(ProjectJobs, ClosedOwnerChannelDropsTheMessage) {
    put(projects_ / "Show.kvproject", file_bytes(session_of("T")));
    auto [tx, rx] = channel<Loaded>();
    { auto gone = std::move(rx); }
    // The receiver is already gone, so each send through this report meets a closed channel and
    // must neither throw nor block.
    const LoadedReport report = into(tx);
    open_project_job(report, "Show", 1, nullptr);
    import_project_job(report, "Other", base64::encode(file_bytes(session_of("U"))), 2, nullptr);
    // The import still stored its file; only the message went nowhere.
    EXPECT_TRUE(fs::exists(projects_ / "Other.kvproject"));
}

}  // namespace
}  // namespace kv::project
