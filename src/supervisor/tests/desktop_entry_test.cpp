#include "supervisor/desktop_entry.hpp"

#include <gtest/gtest.h>

#include "util/testing/scratch.hpp"

namespace kv::supervisor {
namespace {

TEST(DesktopExec, ThePathIsQuotedAndEscapedTwice) {
    struct Case {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"/usr/bin/karvelt", R"("/usr/bin/karvelt" %f)"},
        {"/opt/My Apps/karvelt", R"("/opt/My Apps/karvelt" %f)"},
        // Inside the quotes ", `, $ and \ take a backslash; the file's own escaping then doubles
        // every backslash.
        {R"(/opt/a"b/karvelt)", R"("/opt/a\\"b/karvelt" %f)"},
        {"/opt/a`b/karvelt", R"("/opt/a\\`b/karvelt" %f)"},
        {"/opt/$HOME/karvelt", R"("/opt/\\$HOME/karvelt" %f)"},
        {R"(/opt/a\b/karvelt)", R"("/opt/a\\\\b/karvelt" %f)"},
        // Characters the shell would read but quotes make plain stay as they are.
        {"/opt/a'b;c&d|e*f?(g)<h>~#/karvelt", R"("/opt/a'b;c&d|e*f?(g)<h>~#/karvelt" %f)"},
        {"/opt/caf\xc3\xa9/karvelt", "\"/opt/caf\xc3\xa9/karvelt\" %f"},
    };
    for (const Case& c : cases) {
        auto got = desktop_exec(c.path, "%f");
        ASSERT_TRUE(got) << c.path << ": " << got.error();
        EXPECT_EQ(*got, c.expected) << c.path;
    }
    EXPECT_EQ(*desktop_exec("/usr/bin/karvelt", ""), "\"/usr/bin/karvelt\"");
}

TEST(DesktopExec, PathsAnEntryCannotCarryAreRefused) {
    for (const char* path : {"/opt/100%/karvelt", "/opt/a\nb/karvelt", "/opt/a\tb/karvelt",
                             "/opt/\x7f/karvelt", "/opt/\xff/karvelt"}) {
        auto got = desktop_exec(path, "%f");
        EXPECT_FALSE(got) << path;
    }
    EXPECT_NE(desktop_exec("/opt/100%/karvelt", "%f").error().find("%"), std::string::npos);
}

TEST(DesktopEntryValue, ReadsKeysOfTheMainGroupOnly) {
    const std::string text =
        "# comment\n"
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Exec = \"/usr/bin/karvelt\" --engine --supervise \r\n"
        "Hidden=true\n"
        "Name[de]=Karvelt Maschine\n"
        "\n"
        "[Desktop Action other]\n"
        "Exec=/bin/false\n"
        "X-GNOME-Autostart-enabled=false\n";
    EXPECT_EQ(desktop_entry_value(text, "Exec"), "\"/usr/bin/karvelt\" --engine --supervise");
    EXPECT_EQ(desktop_entry_value(text, "Hidden"), "true");
    EXPECT_EQ(desktop_entry_value(text, "Type"), "Application");
    EXPECT_EQ(desktop_entry_value(text, "Name"), std::nullopt);
    EXPECT_EQ(desktop_entry_value(text, "X-GNOME-Autostart-enabled"), std::nullopt);
    EXPECT_EQ(desktop_entry_value("Exec=/bin/true\n", "Exec"), std::nullopt);
}

TEST(XdgFolders, AbsoluteVariablesElseTheHomesDefaults) {
    test::ScopedEnv home("HOME", "/home/ann");
    {
        test::ScopedEnv data("XDG_DATA_HOME", "/srv/data");
        test::ScopedEnv config("XDG_CONFIG_HOME", "/srv/config");
        EXPECT_EQ(xdg_data_home(), std::filesystem::path("/srv/data"));
        EXPECT_EQ(xdg_config_home(), std::filesystem::path("/srv/config"));
    }
    for (const char* ignored : {"", "relative/path"}) {
        test::ScopedEnv data("XDG_DATA_HOME", ignored);
        test::ScopedEnv config("XDG_CONFIG_HOME", ignored);
        EXPECT_EQ(xdg_data_home(), std::filesystem::path("/home/ann/.local/share"));
        EXPECT_EQ(xdg_config_home(), std::filesystem::path("/home/ann/.config"));
    }
}

}  // namespace
}  // namespace kv::supervisor
