// The plot page script's start and restart, and its sender, on the framework's test page.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_app.hpp"
#include "log/testing/log_capture.hpp"
#include "ui/plot/ids.hpp"
#include "ui/plot/page.hpp"

namespace kv::ui::plot {
namespace {

using dravik::Json;
using dravik::Node;
using dravik::test::TestApp;

// The host's page generation, and a signal that renders the root again as the shell's does when
// it made the page anew.
std::uint32_t host_generation = 0;
// Handles that `page_root` stores on each render, so a test can reach the signal and the sender
// from outside the component. Empty until the first render.
std::optional<dravik::Signal<std::uint32_t>> rerender;
std::optional<PlotSender> sender;
int renders = 0;

// Given to the app by address, so the page code gets the value of the moment it asks and not a
// copy from when the test was set up.
std::uint32_t read_host_generation() {
    return host_generation;
}

// Reading the signal, though its value is dropped, ties the root to it: that is what makes
// `rerender->set()` render the root again. `renders` counts on across tests, so only differences
// in it mean something.
Node page_root() {
    auto render = dravik::use_signal([] { return std::uint32_t{0}; });
    rerender = render;
    (void)render.read();
    sender = use_plot_page();
    ++renders;
    return dravik::el("div");
}

// The host's number changes first, because the render that the signal causes must already find the
// new generation.
void new_page_generation(TestApp& app, std::uint32_t generation) {
    host_generation = generation;
    rerender->set(generation);
    app.update();
}

// Rows differ only in the tag at the front, `row(2)` starting with "2|", so a test can tell which
// rows arrived and in what order.
PlotUpdate row(int tag) {
    return {"tf-spectrogram", kRowAttr, std::to_string(tag) + "|-90.0|0.0|0.1000|-50.0,-40.0"};
}

// The form in which a batch reaches the page: an array of [id, attribute, value] triples, in the
// batch's order.
Json as_json(const std::vector<PlotUpdate>& batch) {
    auto out = Json::array();
    for (const auto& u : batch)
        out.push_back(Json::array({u.id, std::string(u.attr), u.value}));
    return out;
}

class PlotPageTest : public ::testing::Test {
  protected:
    // The inner brackets make this one argument with the comma operator: the generation is back at
    // 0 before the app is built, whatever the last test left there.
    PlotPageTest() : app((host_generation = 0, page_root)) {
        app.dom.provide_root_context(dravik::PageGeneration{&read_host_generation});
    }
    // Runs before the member `app` is destroyed, so the globals let go of the signal and the
    // sender while the app they belong to still exists.
    ~PlotPageTest() override {
        sender.reset();
        rerender.reset();
    }
    // There is one evaluation for each start of the script: 0 is the first page and 1 the page
    // after a new generation. An index past the last start throws.
    const dravik::test::FakeDocument::Evaluation& script(std::size_t i = 0) const {
        return *app.document->evaluations().at(i);
    }
    // Plays the page's part. `count` is the running total of batches the page has taken since its
    // script started, not the number since the last answer; the update lets the sender act on it.
    void acknowledge(std::size_t evaluation, int count) {
        app.document->evaluations().at(evaluation)->send(count);
        app.update();
    }
    TestApp app;
};

TEST_F(PlotPageTest, StartsTheScriptOnceWithItsConstantsFilled) {
    ASSERT_EQ(app.document->evaluations().size(), 1u);
    const std::string& s = script().script();
    EXPECT_EQ(s, plot_page_script());
    for (const char* line :
         {"const MIN = 20;", "const MAX = 20000;", "const PRE = 2;", "const IR_MS = 40;"})
        EXPECT_NE(s.find(line), std::string::npos) << line;
    EXPECT_EQ(s.find("__"), std::string::npos) << "a constant left unfilled";
    EXPECT_EQ(sender->generation(), 1u);
    // A render at the same page generation starts nothing.
    const int before = renders;
    app.dom.mark_dirty(app.dom.root_scope());
    app.update();
    // Makes sure a render really took place. Without it, the unchanged number of evaluations would
    // prove nothing.
    EXPECT_GT(renders, before);
    EXPECT_EQ(app.document->evaluations().size(), 1u);
}

TEST_F(PlotPageTest, KeepsOneBatchInFlightAndMergesTheOnesThatWait) {
    const std::vector<PlotUpdate> first = {{"tf-mag", kPathAttr, "M0 0"}, row(1)};
    sender->send(first);
    EXPECT_TRUE(sender->in_flight());
    sender->send(std::vector<PlotUpdate>{
        {"tf-mag", kPathAttr, "M1 1"}, {"tf-plot", kPointsAttr, "a"}, row(2)});
    sender->send(std::vector<PlotUpdate>{row(3),
                                         {"tf-plot", kPointsAttr, "b"},
                                         {"tf-mag", kPathAttr, "M2 2"},
                                         {"tf-phase", kPathAttr, "M3 3"}});
    ASSERT_EQ(script().received().size(), 1u) << "nothing more before the page answers";
    EXPECT_EQ(script().received()[0], as_json(first)) << "the first batch goes as it was sent";

    acknowledge(0, 1);
    ASSERT_EQ(script().received().size(), 2u);
    // A later value takes the place of the one already waiting for the same element and attribute,
    // so "tf-mag" stays first with the third batch's value. Rows are never replaced but added, and
    // "tf-phase", new in the third batch, comes last.
    EXPECT_EQ(script().received()[1], as_json({{"tf-mag", kPathAttr, "M2 2"},
                                               {"tf-plot", kPointsAttr, "b"},
                                               row(2),
                                               row(3),
                                               {"tf-phase", kPathAttr, "M3 3"}}))
        << "newest values, every row in order";
    EXPECT_TRUE(sender->in_flight());

    // A page that keeps up gets each batch as it is.
    acknowledge(0, 2);
    EXPECT_FALSE(sender->in_flight());
    const std::vector<PlotUpdate> next = {{"tf-coh", kPathAttr, "M4 4"}};
    sender->send(next);
    acknowledge(0, 3);
    sender->send(next);
    ASSERT_EQ(script().received().size(), 4u);
    EXPECT_EQ(script().received()[2], as_json(next));
    EXPECT_EQ(script().received()[3], as_json(next));
    // An answer that is no count changes nothing.
    acknowledge(0, -1);
    // The text "4" is not the number 4. The fourth batch therefore stays unanswered, and the batch
    // sent below waits instead of going out.
    app.document->evaluations()[0]->send("4");
    app.update();
    sender->send(next);
    EXPECT_EQ(script().received().size(), 4u);
}

TEST_F(PlotPageTest, AWaitingBatchKeepsTheRowsThePageKeeps) {
    sender->send(std::vector<PlotUpdate>{{"tf-mag", kPathAttr, "M0 0"}});
    for (int tag = 1; tag <= 600; ++tag)
        sender->send(std::vector<PlotUpdate>{row(tag), {"tf-mag", kPathAttr, std::to_string(tag)}});
    acknowledge(0, 1);
    ASSERT_EQ(script().received().size(), 2u);
    const Json& merged = script().received()[1];
    // All 600 sends fall behind one unanswered batch. The path is left once, with its newest
    // value, and the oldest rows drop out: tags 600 - kKeptRows + 1 to 600 remain. The path was
    // behind row 1 at first and leads now that the early rows are gone.
    ASSERT_EQ(merged.size(), kKeptRows + 1);
    EXPECT_EQ(merged[0], Json::array({"tf-mag", "d", "600"}));
    EXPECT_EQ(merged[1], as_json({row(600 - static_cast<int>(kKeptRows) + 1)})[0]);
    EXPECT_EQ(merged.back(), as_json({row(600)})[0]);
}

TEST_F(PlotPageTest, ANewPageGenerationStartsTheScriptAgainAndTheSenderStartsClean) {
    sender->send(std::vector<PlotUpdate>{{"tf-mag", kPathAttr, "M0 0"}});
    sender->send(std::vector<PlotUpdate>{{"tf-mag", kPathAttr, "old"}});  // waits
    const PlotSender kept = *sender;                                      // the loop's copy
    app.document->evaluations()[0]->drop();                               // the page crashed
    new_page_generation(app, 1);
    ASSERT_EQ(app.document->evaluations().size(), 2u);
    EXPECT_EQ(script(1).script(), plot_page_script());
    EXPECT_EQ(kept.generation(), 2u) << "the loop sees the new start through its own copy";
    // The first batch was never answered, but the new start clears that wait along with the batch
    // queued behind it. Otherwise the sender would wait for an answer the old page can't give.
    EXPECT_FALSE(kept.in_flight());

    const std::vector<PlotUpdate> whole = {{"tf-mag", kPathAttr, "M5 5"}};
    kept.send(whole);
    ASSERT_EQ(script(1).received().size(), 1u);
    EXPECT_EQ(script(1).received()[0], as_json(whole)) << "nothing meant for the old page";
    EXPECT_EQ(script(0).received().size(), 1u);
    kept.send(whole);
    EXPECT_EQ(script(1).received().size(), 1u);
    // Counting starts again with the new script, so its first batch is answered with 1. The second
    // batch goes out although it equals the first: equal batches are not skipped.
    acknowledge(1, 1);
    EXPECT_EQ(script(1).received().size(), 2u);
}

TEST_F(PlotPageTest, AFailedSendIsLoggedOnceAtErrorAndLaterBatchesAreStillTried) {
    kv::test::LogCapture log("Karvelt::ui::plot");
    const std::vector<PlotUpdate> batch = {{"tf-mag", kPathAttr, "M0 0"}};
    app.document->evaluations()[0]->fail_sends("the page has gone");
    // Each pass really tries to send, since a failed batch leaves nothing in flight. Three
    // failures still make one log entry.
    for (int pass = 0; pass < 3; ++pass)
        sender->send(batch);
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"error plot update could not be sent: the page has gone"});
    EXPECT_FALSE(sender->in_flight()) << "a batch that did not go waits for no answer";

    // The next page takes batches again; its failures are not told twice.
    new_page_generation(app, 1);
    sender->send(batch);
    EXPECT_EQ(script(1).received().size(), 1u);
    // Without this answer the next batch would wait in the queue, its send would never be tried
    // and the second failure would not happen.
    acknowledge(1, 1);
    app.document->evaluations()[1]->fail_sends("gone again");
    sender->send(batch);
    EXPECT_EQ(log.texts().size(), 1u);
}

}  // namespace
}  // namespace kv::ui::plot
