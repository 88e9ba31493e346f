// The project file type as the desktop's own tools see it, in a scratch home: gio finds the
// type and its default application, and opening a project file starts this program with the
// path intact.
#include "supervisor/association.hpp"
#include "supervisor/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log/testing/log_capture.hpp"
#include "supervisor/child.hpp"
#include "supervisor/testing/process_fixtures.hpp"

namespace kv::supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

struct Ran {
    std::optional<ExitStatus> status;
    std::string out;
};

// Runs a program found in PATH and collects its standard output.
Ran run(const std::string& program, std::vector<std::string> args) {
    auto s = spawn_child({.program = program,
                          .search_path = true,
                          .args = std::move(args),
                          .in = Stream::Null,
                          .out = Stream::Pipe,
                          .err = Stream::Null});
    if (!s) return {};
    Ran r;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(s->stdout_pipe.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) r.out.append(buf, static_cast<std::size_t>(n));
    }
    auto status = s->process->wait();
    if (status) r.status = *status;
    return r;
}

// A home of its own, with this program (the fake child) copied into a folder named `folder`.
class ScratchHome {
  public:
    explicit ScratchHome(const std::string& folder = "bin")
        : home_("HOME", dir_.path().string()),
          data_("XDG_DATA_HOME", (dir_ / "data").string()),
          config_("XDG_CONFIG_HOME", (dir_ / "config").string()),
          runtime_("XDG_RUNTIME_DIR", std::nullopt),
          bus_("DBUS_SESSION_BUS_ADDRESS", std::nullopt) {
        exe_ = dir_ / folder / "karvelt";
        fs::create_directories(exe_.parent_path());
        fs::copy_file(KV_FAKE_CHILD, exe_);
        fs::permissions(exe_, fs::perms::owner_all);
    }
    const fs::path& exe() const { return exe_; }
    fs::path data() const { return dir_ / "data"; }
    fs::path operator/(const fs::path& p) const { return dir_ / p; }

    // Every file the association writes, with its bytes.
    std::map<fs::path, std::string> written() const {
        std::map<fs::path, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
            if (!e.is_regular_file()) continue;
            const fs::path rel = fs::relative(e.path(), dir_.path());
            if (rel.begin()->string() == "data" || rel.begin()->string() == "config") {
                out[rel] = kv::test::get(e.path());
            }
        }
        return out;
    }

  private:
    kv::test::ScratchDir dir_;
    kv::test::ScopedEnv home_, data_, config_, runtime_, bus_;
    fs::path exe_;
};

TEST(Association, TheDesktopFindsTheTypeItsDefaultAndOpensFilesWithTheirPathsIntact) {
    // Spaces, quotes, a dollar sign and a backslash in the program's path survive the entry.
    ScratchHome home(R"(My "Apps" $HOME \x)");
    kv::test::LogCapture log(log::kLogRootTarget);
    register_file_association_at(home.data(), home.exe());
    EXPECT_TRUE(log.texts().empty()) << log.texts().front();

    // Project files are gzip; an empty file would be taken for text by its (missing) content.
    const fs::path project = home / "Big Show.kvproject";
    kv::test::put(project, std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00"
                                       "\x00\x00\x00\x00\x00\x00",
                                       20));
    const Ran info = run("gio", {"info", "-a", "standard::content-type", project.string()});
    EXPECT_NE(info.out.find("standard::content-type: application/x-karvelt-project"),
              std::string::npos)
        << info.out;

    const Ran mime = run("gio", {"mime", "application/x-karvelt-project"});
    EXPECT_NE(mime.out.find("application/x-karvelt-project\xe2\x80\x9d: karvelt.desktop"),
              std::string::npos)
        << mime.out;

    const Ran valid =
        run("desktop-file-validate", {(home.data() / "applications" / "karvelt.desktop").string()});
    EXPECT_EQ(valid.status, ExitStatus::code(0)) << valid.out;
    EXPECT_EQ(valid.out, "");

    const fs::path args = home / "args";
    kv::test::ScopedEnv window("KARVELT_FAKE_WINDOW", "args=" + args.string());
    const Ran open = run("gio", {"open", project.string()});
    EXPECT_EQ(open.status, ExitStatus::code(0));
    ASSERT_TRUE(eventually([&] { return fs::exists(args); }, 10s));
    EXPECT_TRUE(eventually([&] { return kv::test::get(args) == project.string() + "\n"; }))
        << kv::test::get(args);

    for (int size : {16, 32, 48, 256}) {
        const fs::path icon = home.data() / "icons" / "hicolor" /
                              (std::to_string(size) + "x" + std::to_string(size)) / "apps" /
                              "karvelt.png";
        EXPECT_EQ(kv::test::get(icon).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << icon;
    }
}

TEST(Association, ASecondRunChangesNothing) {
    ScratchHome home;
    register_file_association_at(home.data(), home.exe());
    const auto first = home.written();
    ASSERT_TRUE(first.count("data/mime/packages/karvelt.xml"));
    ASSERT_TRUE(first.count("data/applications/karvelt.desktop"));
    ASSERT_TRUE(first.count("config/mimeapps.list"));
    register_file_association_at(home.data(), home.exe());
    EXPECT_EQ(home.written(), first);
}

TEST(Association, APathWithAPercentSignGetsAWarningInsteadOfAnEntryThatNeverLaunches) {
    ScratchHome home("100%");
    kv::test::LogCapture log(log::kLogRootTarget);
    register_file_association_at(home.data(), home.exe());
    const fs::path entry = home.data() / "applications" / "karvelt.desktop";
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_EQ(log.texts()[0].rfind(
                  "warning file association write failed for " + entry.string() + ": the path ", 0),
              0u)
        << log.texts()[0];
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(fs::exists(home.data() / "mime" / "packages" / "karvelt.xml"));
}

TEST(Association, EachMissingOrFailingToolGivesOneWarningAndTheRestGoesOn) {
    const std::string tools[] = {"update-mime-database", "update-desktop-database", "xdg-mime"};
    for (const std::string& missing : tools) {
        ScratchHome home;
        // A PATH with every tool but one; xdg-mime is a shell script and needs the usual ones.
        const fs::path bin = home / "tools";
        fs::create_directories(bin);
        for (const char* dir : {"/usr/bin", "/bin"}) {
            for (const auto& e : fs::directory_iterator(dir)) {
                const fs::path link = bin / e.path().filename();
                if (e.path().filename() == missing || fs::exists(fs::symlink_status(link)))
                    continue;
                fs::create_symlink(e.path(), link);
            }
        }
        kv::test::ScopedEnv path("PATH", bin.string());
        kv::test::LogCapture log(log::kLogRootTarget);
        register_file_association_at(home.data(), home.exe());
        EXPECT_EQ(log.texts(),
                  (std::vector<std::string>{"warning file association write failed for " + missing +
                                            ": No such file or directory"}))
            << missing;
    }

    ScratchHome home;
    const fs::path bin = home / "tools";
    fs::create_directories(bin);
    kv::test::put(bin / "update-mime-database",
                  "#!/bin/sh\necho 'cannot write: boom' >&2\nexit 2\n");
    fs::permissions(bin / "update-mime-database", fs::perms::owner_all);
    kv::test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    kv::test::LogCapture log(log::kLogRootTarget);
    register_file_association_at(home.data(), home.exe());
    EXPECT_EQ(
        log.texts(),
        (std::vector<std::string>{
            "warning file association write failed for update-mime-database: cannot write: boom"}));
}

TEST(StartAtLogin, TheEntryLandsInTheUsersAutostartFolderAndIsValid) {
    ScratchHome home;  // the entry names this test program, its own executable
    const fs::path entry = home / "config" / "autostart" / "karvelt-engine.desktop";
    EXPECT_EQ(autostart_file(), entry);
    EXPECT_EQ(start_at_login_state(), LoginState::Off);
    const LoginChange on = set_start_at_login(true);
    EXPECT_EQ(on.error, std::nullopt);
    EXPECT_EQ(on.state, LoginState::On);
    EXPECT_EQ(start_at_login_state(), LoginState::On);
    const Ran valid = run("desktop-file-validate", {entry.string()});
    EXPECT_EQ(valid.status, ExitStatus::code(0)) << valid.out;
    EXPECT_EQ(valid.out, "");
    const LoginChange off = set_start_at_login(false);
    EXPECT_EQ(off.error, std::nullopt);
    EXPECT_EQ(off.state, LoginState::Off);
    EXPECT_FALSE(fs::exists(entry));
}

TEST(Association, WithoutTheProgramsPathNothingIsWrittenOrSaid) {
    ScratchHome home;
    kv::test::LogCapture log(log::kLogRootTarget);
    register_file_association_at(home.data(), Result<fs::path>(Err("gone")));
    EXPECT_TRUE(log.texts().empty());
    EXPECT_TRUE(home.written().empty());
}

}  // namespace
}  // namespace kv::supervisor
