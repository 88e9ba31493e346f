// The calibration chooser's library actions against a scripted engine: the 1 MiB limit, the
// summary of a file that parses, every readable file sent, and the removal after its question.
#include "ui/window/calibration.hpp"

#include <gtest/gtest.h>

#include "ui/window/tests/flows_harness.hpp"

namespace kv::ui::window::test {
namespace {

namespace cmd = proto::cmd;
namespace fs = std::filesystem;

class Calibration : public FlowHarness {
  protected:
    void start() {
        start_connected();
        // The signal is made on the interface thread after the start, hence the optional that
        // holds it. Its text "before" is a marker: a test that still finds it knows the status
        // line was not written.
        on_ui([&] { status = dravik::Signal<std::string>(std::string("before")); });
    }
    void add(const fs::path& file, bool spl) {
        // The answer has to be queued before the task opens the chooser; the clock then moves on
        // far enough for the task to finish.
        host->opener->answers.push_back(file);
        start_task(mic_cal_dialog(s().dialog, host->opener, spl, *status));
        app->advance(150ms);
    }
    // The input card's status line.
    std::optional<dravik::Signal<std::string>> status;
    kv::test::ScratchDir dir;
};

// A text of exactly `bytes` bytes that parses as three points.
std::string calibration_text(std::size_t bytes) {
    // The three points take 26 bytes and spaces fill the rest, so the size changes without
    // changing what parses. A smaller `bytes` would cut into the points.
    std::string text = "20 -1.5\n1000 0\n20000 2.25\n";
    text.resize(bytes, ' ');
    return text;
}

TEST_F(Calibration, OneMebibyteIsTheLimit) {
    start();
    const fs::path exact = dir / "ecm8000.txt";
    const fs::path over = dir / "big.cal";
    // 1024 * 1024 = 1,048,576 bytes still pass; one byte more is refused.
    kv::test::write_file(exact, calibration_text(1048576));
    kv::test::write_file(over, calibration_text(1048577));

    add(over, false);
    EXPECT_EQ(dialog_title_shown(), "Mic calibration");
    EXPECT_EQ(dialog_body_shown(), "<p>big.cal is over 1024 kB: not a file for this</p>");
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(status->peek(), "before");

    // Clears the refusal, so that the check for no dialog below speaks of the second file alone.
    on_ui([&] { s().dialog.dialog.set(std::nullopt); });
    add(exact, true);
    EXPECT_FALSE(dialog());
    EXPECT_EQ(status->peek(), "Mic calibration: 3 points, 20 Hz..20000 Hz");
    // The text goes out whole, padding included, and the `spl` flag passes through as the last
    // field.
    EXPECT_EQ(lines_of(sent()), std::vector<std::string>{line_of(cmd::AddMicCal{
                                    "ecm8000.txt", calibration_text(1048576), true})});
    ASSERT_EQ(host->opener->requests.size(), 2u);
    EXPECT_EQ(host->opener->requests[0],
              (OpenRequest{"Microphone calibration file",
                           {"Calibration", {"txt", "cal", "frd", "csv"}}}));
}

TEST_F(Calibration, AFileThatDoesNotParseStillGoesToTheEngine) {
    start();
    const fs::path notes = dir / "notes.txt";
    kv::test::write_file(notes, "no numbers here\n");
    add(notes, false);
    // Parsing decides only whether the status line gets a summary, not whether the file is sent.
    EXPECT_EQ(status->peek(), "before");
    EXPECT_EQ(
        lines_of(sent()),
        std::vector<std::string>{line_of(cmd::AddMicCal{"notes.txt", "no numbers here\n", false})});
}

TEST_F(Calibration, CancelOrAFileThatCannotBeReadSendsNothing) {
    start();
    // No answer is queued, which the chooser reports as a cancel.
    start_task(mic_cal_dialog(s().dialog, host->opener, false, *status));
    app->advance(150ms);
    EXPECT_FALSE(dialog());
    // A folder stands in for a file that cannot be read. The system's own reason follows the colon
    // and varies, so only the start of the text is compared.
    add(dir.path(), false);
    EXPECT_EQ(dialog_title_shown(), "Mic calibration");
    EXPECT_TRUE(dialog_body_shown().starts_with("<p>Could not read " + dir.path().string() + ": "))
        << dialog_body_shown();
    EXPECT_TRUE(sent().empty());
}

TEST_F(Calibration, RemovalAfterItsQuestion) {
    start();
    // Cancel comes first and the commands are compared after both rounds: a single removal shows
    // that the cancelled question sent nothing.
    for (const auto answer : {state::kAnswerCancel, state::kAnswerPrimary}) {
        start_task(confirm_remove_calibration(s().dialog, "ECM8000"));
        EXPECT_EQ(dialog(),
                  std::optional<state::DialogKind>(state::dialog::RemoveCalibration{"ECM8000"}));
        on_ui([&] { state::answer_dialog(s().dialog, answer); });
    }
    EXPECT_EQ(lines_of(sent()), std::vector<std::string>{line_of(cmd::RemoveMicCal{"ECM8000"})});
}

}  // namespace
}  // namespace kv::ui::window::test
