// The message dialog's state and texts: a replaced dialog's waiter gets cancel, answers reach
// their waiter, markdown and escaping, and text from outside never becomes markup.
#include "ui/state/dialog.hpp"

#include <gtest/gtest.h>

#include "dravik/testing/test_app.hpp"

namespace kv::ui::state {
namespace {

TEST(DialogText, MarkdownSubset) {
    struct Case {
        const char* text;
        const char* html;
    };
    const Case cases[] = {
        {"", ""},
        {"# ", "<p>#</p>"},
        {"#### x", "<p>#### x</p>"},
        {"one\ntwo\r\n\nthree", "<p>one<br>two</p><p>three</p>"},
        {"para\n- a\n* b\n## Head", "<p>para</p><ul><li>a</li><li>b</li></ul><h2>Head</h2>"},
        {"  ### Notes  \n<b>&\"'", "<h3>Notes</h3><p>&lt;b&gt;&amp;&quot;'</p>"},
        {"- last", "<ul><li>last</li></ul>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(markdown_to_html(c.text), c.html) << c.text;
}

TEST(DialogText, TextsFromOutsideAreEscapedInTheBody) {
    EXPECT_EQ(dialog_body_html(dialog::EngineAnotherBuild{"Engine <img src=x onerror=y>."}),
              "<p>Engine &lt;img src=x onerror=y&gt;. Restart it to run this build? A running "
              "measurement stops.</p>");
    EXPECT_EQ(dialog_body_html(dialog::UnsavedChanges{"a<b"}), "<p>Save changes to a&lt;b?</p>");
    EXPECT_EQ(dialog_body_html(dialog::UpdateProgress{"Updating", "<i>"}), "<p>&lt;i&gt;</p>");
    EXPECT_EQ(dialog_title(dialog::EngineAnotherBuild{}), "The Engine Is Another Build");
}

std::optional<DialogState> g_dialog;
dravik::Node dialog_root() {
    g_dialog = DialogState{
        dravik::use_signal_value(std::optional<DialogKind>()),
        dravik::use_signal([] { return std::optional<dravik::OneshotSender<DialogAnswer>>(); })};
    return dravik::placeholder();
}

TEST(DialogState, AReplacedQuestionIsAnsweredCancelAndAnswersReachTheirWaiter) {
    dravik::test::TestApp app(dialog_root);
    std::vector<int> answers;
    auto ask = [&](DialogKind kind) {
        app.dom.in_scope(app.dom.root_scope(), [&] {
            dravik::spawn(
                [](DialogState d, DialogKind k, std::vector<int>* out) -> dravik::Task<void> {
                    DialogKind asked = std::move(k);
                    out->push_back(co_await ask_dialog(d, std::move(asked)));
                }(*g_dialog, std::move(kind), &answers));
        });
        app.update();
    };
    ask(dialog::UnsavedChanges{"Show"});
    app.dom.in_scope(app.dom.root_scope(), [&] { show_notice(*g_dialog, "Saved", "done"); });
    app.update();
    EXPECT_EQ(answers, (std::vector<int>{kAnswerCancel})) << "the notice replaced the question";
    EXPECT_TRUE(std::holds_alternative<dialog::Notice>(*g_dialog->dialog.peek()));

    ask(dialog::StopEngine{});
    app.dom.in_scope(app.dom.root_scope(), [&] { answer_dialog(*g_dialog, kAnswerAlternative); });
    app.update();
    EXPECT_EQ(answers, (std::vector<int>{kAnswerCancel, kAnswerAlternative}));
    EXPECT_FALSE(g_dialog->dialog.peek());
    g_dialog.reset();
}

TEST(DialogState, WaitingForNoDialogLooksEveryHalfSecond) {
    dravik::test::TestApp app(dialog_root);
    bool done = false;
    app.dom.in_scope(app.dom.root_scope(), [&] {
        show_notice(*g_dialog, "A", "a");
        dravik::spawn([](DialogState d, bool* flag) -> dravik::Task<void> {
            co_await wait_until_no_dialog(d);
            *flag = true;
        }(*g_dialog, &done));
    });
    app.update();
    EXPECT_FALSE(done);
    app.dom.in_scope(app.dom.root_scope(), [&] { answer_dialog(*g_dialog, kAnswerPrimary); });
    app.advance(std::chrono::milliseconds(499));
    EXPECT_FALSE(done);
    app.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(done);
    g_dialog.reset();
}

}  // namespace
}  // namespace kv::ui::state
