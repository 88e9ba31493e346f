// GTK's save dialog on the private display, answered with real keys through xdotool: the title
// and the proposed name reach it, a typed path comes back as typed, Escape is a cancel.
#include "desktop-shell/save_dialog.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "desktop-shell/testing/shell_fixture.hpp"
#include "util/testing/scratch.hpp"

namespace kv::shell {
namespace {

using namespace std::chrono_literals;

const ui::panels::SaveRequest kRequest{
    "Save Compass setting file", "Main Row 12.galileoOutputEqualization",
    ui::panels::SaveFilter{"Compass Settings", {"galileoOutputEqualization"}}};

// Shows the dialog, runs `keys` (xdotool commands against it) on another thread while GTK runs
// here, and returns the dialog's answer.
std::optional<std::filesystem::path> answer_with(const std::vector<std::string>& keys) {
    auto chooser = gtk_save_file_chooser();
    std::optional<std::optional<std::filesystem::path>> answer;
    chooser->choose(kRequest, [&](std::optional<std::filesystem::path> p) { answer = p; });
    auto typing = std::async(std::launch::async, [&] {
        for (const std::string& k : keys) {
            const std::string command =
                "timeout 20 xdotool search --sync --onlyvisible --name '^Save Compass setting "
                "file$' " +
                k;
            if (std::system(command.c_str()) != 0) return command;
        }
        return std::string();
    });
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!answer && std::chrono::steady_clock::now() < give_up) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    EXPECT_EQ(typing.get(), "") << "a key command failed";
    EXPECT_TRUE(answer.has_value()) << "the dialog never answered";
    return answer ? *answer : std::nullopt;
}

TEST(GtkSaveDialog, AnswersByTheKeysPressed) {
    ASSERT_TRUE(test::start_gtk()) << "no display";
    kv::test::ScratchDir dir;

    // Enter takes the proposed name in the folder the dialog shows.
    const auto proposed = answer_with({"windowfocus --sync %1", "key --delay 50 Return"});
    ASSERT_TRUE(proposed);
    EXPECT_EQ(proposed->filename(), "Main Row 12.galileoOutputEqualization");

    // A whole path typed over the name comes back as it is.
    const std::filesystem::path typed = dir / "typed.galileoOutputEqualization";
    const auto chosen =
        answer_with({"windowfocus --sync %1", "key --delay 50 ctrl+a",
                     "type --delay 20 '" + typed.string() + "'", "key --delay 50 Return"});
    EXPECT_EQ(chosen, typed);
    EXPECT_FALSE(std::filesystem::exists(typed)) << "the dialog only chooses; the task writes";

    EXPECT_EQ(answer_with({"windowfocus --sync %1", "key --delay 50 Escape"}), std::nullopt);
}

}  // namespace
}  // namespace kv::shell
