// GTK's file dialogs on the private display, answered with real keys through xdotool: the title
// and the proposed name reach the save dialog, a typed path comes back as typed, Escape is a
// cancel; both dialogs belong to the window and keep it from use while they are open, the save
// dialog asks before it replaces a file, and each opens where its kind of file was last chosen.
#include "desktop-shell/save_dialog.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "desktop-shell/testing/shell_fixture.hpp"
#include "util/testing/scratch.hpp"

namespace kv::shell {
namespace {

using namespace std::chrono_literals;
using Chosen = std::optional<std::filesystem::path>;

const ui::panels::SaveRequest kRequest{
    "Save Compass setting file", "Main Row 12.galileoOutputEqualization",
    ui::panels::SaveFilter{"Compass Settings", {"galileoOutputEqualization"}}};

// Runs GTK here until `done` holds; false after 30 s.
bool iterate_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return true;
}

// The visible top-level window of this type, or none.
GtkWindow* shown(GType type) {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* w = all; w; w = w->next)
        if (G_TYPE_CHECK_INSTANCE_TYPE(w->data, type) &&
            gtk_widget_get_visible(GTK_WIDGET(w->data)))
            found = GTK_WINDOW(w->data);
    g_list_free(all);
    return found;
}

// Runs xdotool commands one after another on another thread; "" or the command that failed.
std::future<std::string> type_keys(std::vector<std::string> commands) {
    return std::async(std::launch::async, [commands = std::move(commands)] {
        for (const std::string& c : commands) {
            const std::string line = "timeout 20 xdotool " + c;
            if (std::system(line.c_str()) != 0) return line;
        }
        return std::string();
    });
}

// The commands that act on the dialog titled `title`.
std::string on_dialog(const std::string& title, const std::string& command) {
    return "search --sync --onlyvisible --name '^" + title + "$' " + command;
}

// Shows the save dialog, runs `keys` against it while GTK runs here, and returns its answer.
Chosen answer_with(const std::vector<std::string>& keys) {
    auto chooser = gtk_save_file_chooser();
    std::optional<Chosen> answer;
    chooser->choose(kRequest, [&](Chosen p) { answer = p; });
    std::vector<std::string> commands;
    for (const std::string& k : keys)
        commands.push_back(on_dialog(kRequest.title, k));
    auto typing = type_keys(std::move(commands));
    EXPECT_TRUE(iterate_until([&] { return answer.has_value(); })) << "the dialog never answered";
    EXPECT_EQ(typing.get(), "") << "a key command failed";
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

// The file chooser dialog showing now, once it shows.
GtkWindow* wait_for_chooser() {
    GtkWindow* dialog = nullptr;
    iterate_until([&] { return (dialog = shown(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; });
    return dialog;
}

// Closes the chooser dialog showing now as its Cancel button does, and waits for the answer.
void cancel(GtkWindow* dialog, const std::optional<Chosen>& answer) {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    EXPECT_TRUE(iterate_until([&] { return answer.has_value(); }));
}

TEST(GtkFileDialogs, BelongToTheWindowAndKeepItFromUseWhileOpen) {
    ASSERT_TRUE(test::start_gtk()) << "no display";
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(window);
    const DialogParent parent = [window] { return GTK_WINDOW(window); };
    const ui::window::OpenRequest open{"Import Project", {"Karvelt Project", {"kvproject"}}};
    struct Case {
        std::string what;
        std::function<void(std::function<void(Chosen)>)> show;
    };
    const std::vector<Case> cases = {
        {"save", [&](auto done) { gtk_save_file_chooser(parent)->choose(kRequest, done); }},
        {"open", [&](auto done) { gtk_open_file_chooser(parent)->choose(open, done); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<Chosen> answer;
        c.show([&](Chosen p) { answer = p; });
        GtkWindow* dialog = wait_for_chooser();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(gtk_window_get_transient_for(dialog), GTK_WINDOW(window));
        EXPECT_TRUE(gtk_window_get_modal(dialog));
        cancel(dialog, answer);
    }
    gtk_widget_destroy(window);
}

TEST(GtkSaveDialog, AsksBeforeReplacingAFile) {
    ASSERT_TRUE(test::start_gtk()) << "no display";
    kv::test::ScratchDir dir;
    const std::filesystem::path old = dir / "notes.txt";
    kv::test::write_file(old, "kept until the user says so");

    std::optional<Chosen> answer;
    gtk_save_file_chooser()->choose(kRequest, [&](Chosen p) { answer = p; });
    // GTK's question has no title: it gets one here, for the keys to find it by.
    const std::string question = "Replace question";
    auto typing = type_keys({on_dialog(kRequest.title, "windowfocus --sync %1"),
                             on_dialog(kRequest.title, "key --delay 50 ctrl+a"),
                             on_dialog(kRequest.title, "type --delay 20 '" + old.string() + "'"),
                             on_dialog(kRequest.title, "key --delay 50 Return"),
                             on_dialog(question, "windowfocus --sync %1"),
                             on_dialog(question, "key --delay 50 Return")});

    // The question runs a main loop of its own inside the chooser's key handler, so it is looked
    // for by a source of the main context, which that loop runs too.
    struct Watch {
        const std::string& title;
        const std::optional<Chosen>& answer;
        bool asked = false;
        bool answered_before_asking = false;
    } watch{question, answer};
    const guint source = g_timeout_add(
        20,
        +[](gpointer data) -> gboolean {
            auto* w = static_cast<Watch*>(data);
            if (w->answer) w->answered_before_asking = true;
            if (GtkWindow* q = shown(GTK_TYPE_MESSAGE_DIALOG)) {
                w->asked = true;
                gtk_window_set_title(q, w->title.c_str());
                return G_SOURCE_REMOVE;
            }
            return w->answered_before_asking ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        &watch);
    EXPECT_TRUE(iterate_until([&] { return answer.has_value(); }));
    if (!watch.asked && !watch.answered_before_asking) g_source_remove(source);
    const bool asked = watch.asked;
    const bool answered_before_asking = watch.answered_before_asking;
    EXPECT_EQ(typing.get(), "") << "a key command failed";
    EXPECT_TRUE(asked) << "the file was taken without a question";
    EXPECT_FALSE(answered_before_asking);
    EXPECT_EQ(answer, std::optional<Chosen>(old)) << "Enter on the question replaces";
}

TEST(GtkFileDialogs, OpenWhereTheirKindOfFileWasLastChosenTheHomeFolderAtFirst) {
    ASSERT_TRUE(test::start_gtk()) << "no display";
    kv::test::ScratchDir dir;
    const ui::panels::SaveRequest save{
        "Save Folder Test", "a.folderTest", {"Folder Test", {"folderTest"}}};
    const ui::window::OpenRequest open_same{"Open Folder Test", save.filter};
    const ui::window::OpenRequest open_other{"Open Other", {"Other Test", {"otherTest"}}};
    const std::filesystem::path home = g_get_home_dir();
    auto folder_shown = [](std::function<void(std::function<void(Chosen)>)> show) {
        std::optional<Chosen> answer;
        show([&](Chosen p) { answer = p; });
        GtkWindow* dialog = wait_for_chooser();
        std::filesystem::path folder;
        if (!dialog) return folder;
        // The chooser reads its folder after it shows: none until then.
        iterate_until([&] {
            if (gchar* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog))) {
                folder = f;
                g_free(f);
            }
            return !folder.empty();
        });
        cancel(dialog, answer);
        return folder;
    };
    auto saving = [&](auto done) { gtk_save_file_chooser()->choose(save, done); };

    EXPECT_EQ(folder_shown(saving), home);

    // A file chosen in `dir` by typing its path.
    std::optional<Chosen> answer;
    saving([&](Chosen p) { answer = p; });
    const std::filesystem::path typed = dir / "b.folderTest";
    auto typing = type_keys({on_dialog(save.title, "windowfocus --sync %1"),
                             on_dialog(save.title, "key --delay 50 ctrl+a"),
                             on_dialog(save.title, "type --delay 20 '" + typed.string() + "'"),
                             on_dialog(save.title, "key --delay 50 Return")});
    EXPECT_TRUE(iterate_until([&] { return answer.has_value(); }));
    EXPECT_EQ(typing.get(), "");
    ASSERT_EQ(answer, std::optional<Chosen>(typed));

    EXPECT_EQ(folder_shown(saving), dir.path()) << "saving again";
    EXPECT_EQ(folder_shown([&](auto done) { gtk_open_file_chooser()->choose(open_same, done); }),
              dir.path())
        << "opening the same kind";
    EXPECT_EQ(folder_shown([&](auto done) { gtk_open_file_chooser()->choose(open_other, done); }),
              home)
        << "another kind";
}

}  // namespace
}  // namespace kv::shell
