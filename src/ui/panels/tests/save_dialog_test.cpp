// The save dialog's road without the Export card: a chooser that never answers, or none at all,
// counts as a cancel, and a chosen path is written through the atomic writer.
#include "ui/panels/save_dialog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_app.hpp"
#include "util/files.hpp"
#include "util/testing/scratch.hpp"

namespace kv::ui::panels {
namespace {

using namespace std::chrono_literals;

// Answers at once with its path, or drops the answer without calling it.
class InstantChooser : public SaveFileChooser {
  public:
    void choose(const SaveRequest&,
                std::function<void(std::optional<std::filesystem::path>)> done) override {
        // Counted before the answer, so a request whose answer is dropped still shows as asked.
        ++asked;
        // With no path, `done` is neither called nor kept, which is how the dropped answer is
        // played.
        if (path) done(*path);
    }
    std::optional<std::filesystem::path> path;
    int asked = 0;
};

// `root` and `save_once` are plain functions that capture nothing, so each case reaches them
// through these globals.
std::shared_ptr<InstantChooser> g_chooser;
bool g_no_chooser = false;
// Stays empty until the awaited save ends, so a save that never finishes fails the comparison with
// the expected outcome.
std::optional<SaveOutcome> g_outcome;

dravik::Task<void> save_once() {
    SaveRequest request{"Save", "a.txt", SaveFilter{"Text", {"txt"}}};
    std::shared_ptr<SaveFileChooser> chooser;
    if (!g_no_chooser) chooser = g_chooser;
    g_outcome = co_await save_file_dialog(chooser, std::move(request), std::string("bytes"));
}

dravik::Node root() {
    dravik::use_task(save_once);
    return dravik::placeholder();
}

TEST(SaveFileDialog, OutcomeByAnswer) {
    test::ScratchDir dir;
    struct Case {
        std::string what;
        std::optional<std::filesystem::path> path;
        SaveOutcome outcome;
        bool no_chooser = false;
    };
    // The last case has a path as well, so only the absent chooser can account for its cancel.
    const std::vector<Case> cases = {
        {"written", dir / "a.txt", save::Saved{(dir / "a.txt").string()}},
        {"the chooser let its answer go", std::nullopt, save::Cancelled{}},
        {"the folder is missing", dir / "none" / "a.txt",
         save::Failed{"No such file or directory"}},
        {"the window has no chooser", dir / "b.txt", save::Cancelled{}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_chooser = std::make_shared<InstantChooser>();
        g_chooser->path = c.path;
        g_no_chooser = c.no_chooser;
        g_outcome.reset();
        dravik::test::TestApp app(root);
        // The request must come at 150 ms: none after 149, one after 1 more.
        app.advance(149ms);
        EXPECT_EQ(g_chooser->asked, 0);
        app.advance(1ms);
        // Without a chooser the count stays 0, because `save_once` passes a null pointer and
        // `g_chooser` is never handed over.
        EXPECT_EQ(g_chooser->asked, c.no_chooser ? 0 : 1);
        EXPECT_EQ(g_outcome, c.outcome);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "b.txt"));
    g_no_chooser = false;
    // Read after all the cases, so this also shows that the later ones left the first file's bytes
    // alone.
    auto read = read_regular_file(dir / "a.txt", 100);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, "bytes");
    g_chooser.reset();
}

}  // namespace
}  // namespace kv::ui::panels
