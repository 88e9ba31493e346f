// File inputs: the page's request read strictly, the filter an accept attribute makes, the
// chosen files entered in the form's values, and the whole road on a fake window with a fake
// chooser, up to the listener that gets a handle for what the user chose and for nothing else.
#include "desktop-shell/file_dialog.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "desktop-shell/testing/fake_window.hpp"
#include "desktop-shell/testing/page_client.hpp"
#include "dravik/dravik.hpp"
#include "log/testing/log_capture.hpp"
#include "util/base64.hpp"
#include "util/testing/scratch.hpp"

namespace kv::shell {
namespace {

namespace fs = std::filesystem;

// Each case pairs an accept attribute with the extension list and the display name built from it.
// No attribute at all gives "*", while a present but empty one gives an empty list, so the two
// must stay distinct.
TEST(FileDialogFilterTest, TheAcceptAttributeMakesOneFilter) {
    struct Case {
        std::optional<std::string> accept;
        std::vector<std::string> extensions;
        const char* name;
    };
    const Case cases[] = {
        {std::nullopt, {"*"}, "*.*"},
        {".wav, .MP3", {"wav", "MP3"}, "*.wav, *.MP3"},
        {"image/*,audio/mpeg",
         {"png", "jpg", "jpeg", "gif", "webp"},
         "*.png, *.jpg, *.jpeg, *.gif, *.webp"},
        {"Image/*", {}, ""},
        {"text/csv", {}, ""},
        {"", {}, ""},
        {" .txt ,,\xE2\x80\x83.csv", {"txt", "csv"}, "*.txt, *.csv"},  // an em space trimmed too
        {".", {""}, "*."},
    };
    for (const auto& c : cases) {
        const FileFilter f = accept_filter(c.accept);
        EXPECT_EQ(f.extensions, c.extensions) << c.accept.value_or("none");
        EXPECT_EQ(f.name, c.name) << c.accept.value_or("none");
    }
}

// A letter becomes a two-case set and a digit stays as it is. A "?" inside an extension is put in
// brackets, since bare it would match any character in a glob; an extension that is just "*" stays
// a bare wildcard.
TEST(FileDialogFilterTest, GtkPatternsMatchEveryLetterCase) {
    EXPECT_EQ(extension_pattern("wav"), "*.[wW][aA][vV]");
    EXPECT_EQ(extension_pattern("mp3"), "*.[mM][pP]3");
    EXPECT_EQ(extension_pattern("*"), "*");
    EXPECT_EQ(extension_pattern("a?b"), "*.[aA][?][bB]");
}

// The input deliberately has its keys in another order than the writer, leaves out accept and
// carries an unknown key. All three are accepted, and the round trip shows what the writer makes
// of them.
TEST(FileDialogRequestTest, TheRequestReadsStrictlyAndWritesInItsKeyOrder) {
    const std::string page =
        R"({"values":[{"key":"n","text":"x"},{"key":"f","file":{"path":"a.wav","size":3,)"
        R"("last_modified":1000,"content_type":"audio/wav"}}],"event":"change&input",)"
        R"("target":12,"bubbles":true,"target_name":"f","multiple":true,"directory":false,)"
        R"("unknown":[1]})";
    auto read = read_file_dialog_request(page);
    ASSERT_TRUE(read) << read.error();
    // A missing accept reads as no value and is written back as null, not as an empty string.
    EXPECT_FALSE(read->accept);
    EXPECT_EQ(read->target, 12u);
    ASSERT_EQ(read->values.size(), 2u);
    EXPECT_EQ(read->values[0].text, "x");
    EXPECT_FALSE(read->values[0].file);
    ASSERT_TRUE(read->values[1].file);
    EXPECT_EQ(read->values[1].file->path, "a.wav");
    auto written = write_file_dialog_request(*read);
    ASSERT_TRUE(written);
    // The comparison is on the exact text, so key order counts, and absent optional fields must
    // appear as null: text, file and contents here. The unknown key is not carried over.
    EXPECT_EQ(*written,
              R"({"accept":null,"multiple":true,"directory":false,"event":"change&input",)"
              R"("target":12,"bubbles":true,"target_name":"f","values":[{"key":"n","text":"x",)"
              R"("file":null},{"key":"f","text":null,"file":{"path":"a.wav","size":3,)"
              R"("last_modified":1000,"content_type":"audio/wav","contents":null}}]})");

    // In order: a key given twice, multiple missing, a negative target, a value without its key,
    // and text after the closing brace. All of them leave out accept too, but that is allowed, so
    // it is not what makes them fail.
    const char* bad[] = {
        R"({"multiple":true,"multiple":false,"directory":false,"event":"","target":1,"bubbles":true,"target_name":"","values":[]})",
        R"({"directory":false,"event":"","target":1,"bubbles":true,"target_name":"","values":[]})",
        R"({"multiple":true,"directory":false,"event":"","target":-1,"bubbles":true,"target_name":"","values":[]})",
        R"({"multiple":true,"directory":false,"event":"","target":1,"bubbles":true,"target_name":"","values":[{"text":"no key"}]})",
        R"({"multiple":true,"directory":false,"event":"","target":1,"bubbles":true,"target_name":"","values":[]} x)",
    };
    for (const char* text : bad)
        EXPECT_FALSE(read_file_dialog_request(text)) << text;

    FileDialogRequest odd;
    // The byte E9 alone at the end of a string is not valid UTF-8, and JSON text cannot carry it.
    // The writer has to return an error that names the field instead of throwing or altering the
    // path.
    odd.values.push_back({"f", std::nullopt, FileEntry{"caf\xE9", 1, 0, std::nullopt, {}}});
    auto refused = write_file_dialog_request(odd);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("path contains invalid UTF-8 characters"), std::string::npos);
}

TEST(FileDialogValuesTest, ChosenFilesReplaceTheTargetsEntriesWhereTheFirstStood) {
    kv::test::ScratchDir dir;
    for (const char* name : {"a.wav", "b", "c.PDF"})
        kv::test::put(dir / name, "xyz");
    const std::vector<fs::path> chosen = {dir / "a.wav", dir / "b", dir / "c.PDF"};
    // Reduces each entry to one word so that order can be compared: the file name for a file, the
    // text otherwise. An entry with neither would dereference an empty optional.
    auto key_of = [](const FileDialogRequest& r) {
        std::vector<std::string> out;
        for (const auto& v : r.values)
            out.push_back(v.file ? fs::path(v.file->path).filename().string() : *v.text);
        return out;
    };
    FileDialogRequest r;
    r.target_name = "f";
    // The target's entries stand at positions 1 and 3, with other values before, between and
    // after, so the test can tell replacing at the first from appending or replacing one by one.
    r.values = {{"t", "A", {}},
                {"f", std::nullopt, FileEntry{"old", 1, 2, {}, {}}},
                {"t", "B", {}},
                {"f", std::nullopt, FileEntry{"older", 1, 2, {}, {}}}};
    auto entered = enter_chosen_files(r, chosen);
    ASSERT_TRUE(entered);
    // The chosen files go in at position 1 in reverse order: a.wav, b, c.PDF become c.PDF, b,
    // a.wav. The second old entry at position 3 vanishes and B moves to the end.
    EXPECT_EQ(key_of(*entered), (std::vector<std::string>{"A", "c.PDF", "b", "a.wav", "B"}));
    const auto& c = *entered->values[1].file;
    EXPECT_EQ(c.size, 3u);
    EXPECT_EQ(c.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(entered->values[2].file->content_type, "application/octet-stream");
    EXPECT_FALSE(c.contents);

    // An empty choice still removes the target's old entries; it does not keep the earlier files.
    auto cancelled = enter_chosen_files(r, {});
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(key_of(*cancelled), (std::vector<std::string>{"A", "B"}));

    // With no entry of the target's name to replace, the files are still entered, again in
    // reverse.
    FileDialogRequest outside;
    outside.target_name = "f";
    auto two = enter_chosen_files(outside, {dir / "a.wav", dir / "b"});
    ASSERT_TRUE(two);
    EXPECT_EQ(key_of(*two), (std::vector<std::string>{"b", "a.wav"}));
    // The path was never created. One file that cannot be described fails the whole call rather
    // than being left out.
    EXPECT_FALSE(enter_chosen_files(outside, {dir / "gone"})) << "no metadata";
}

// ---------------------------------------------------------------------------------------------
// The whole road on a fake window

class FakeChooser final : public FileChooser {
  public:
    // Keeps the callback instead of calling it, so a test can look at the state between the
    // request and the user's choice.
    void choose(const FileDialogOptions& options,
                std::function<void(std::vector<fs::path>)> done) override {
        asked.push_back(options);
        waiting.push_back(std::move(done));
    }
    // Answers the oldest open request. One must be waiting, as front() on an empty vector is
    // undefined. The callback is moved out and erased before it runs, so it may itself call
    // choose() without disturbing the vector in use.
    void answer(std::vector<fs::path> chosen) {
        auto done = std::move(waiting.front());
        waiting.erase(waiting.begin());
        done(std::move(chosen));
    }
    std::vector<FileDialogOptions> asked;
    std::vector<std::function<void(std::vector<fs::path>)>> waiting;
};

// Global because the root is a plain function and its listener captures nothing. Handles add up
// over events, so SetUp resets it for each test.
struct Heard {
    std::vector<fs::path> handles;
    std::size_t values = 0;
} heard;

dravik::Node file_root() {
    return dravik::el("input")
        .attr("type", "file")
        .attr("name", "f")
        .on("change", [](dravik::Event& e) {
            const auto& form = e.data<dravik::FormData>();
            heard.values = form.values().size();
            for (const auto& file : form.files())
                heard.handles.push_back(file->path());
        });
}

class FileDialogRoadTest : public ::testing::Test {
  protected:
    // The fake chooser goes in before any request is served. The page then connects, applies the
    // first batch and acknowledges it; only after that does its DOM hold the input whose id
    // change() needs.
    void SetUp() override {
        heard = Heard{};
        harness = std::make_unique<test::AppHarness>(
            std::make_unique<dravik::VirtualDom>(file_root), Config{});
        harness->shared->file_chooser = chooser;
        harness->ipc(1, "initialize");
        ASSERT_TRUE(page.connect(window().edits->edits_url(), window().edits->server_key_text()));
        auto batch = page.receive();
        ASSERT_TRUE(batch);
        page.apply(*batch);
        page.ack();
        input = *page.dom.find("input", "name", "f");
    }
    WebviewInstance& window() { return *harness->app->find_webview(1); }

    // Returns what has been answered by the time serve() returns, which is nothing while the
    // chooser is open. The slot is shared with the responder, so a later answer still has a place
    // to land, and `pending` lets the test read it.
    std::optional<Response> request(const std::optional<std::string>& header) {
        Request r{"GET", "dravik://index.html/__file_dialog", "/__file_dialog", {}, {}};
        if (header) r.headers.emplace_back("x-dravik-data", *header);
        auto answer = std::make_shared<std::optional<Response>>();
        harness->layer.callbacks.at(1).serve(
            r, Responder([answer](Response a) { *answer = std::move(a); }));
        pending = answer;
        return *answer;
    }
    // The page's "change" with the form values it holds.
    void change(const Json& values) {
        Json data = {{"value", ""}, {"values", values}, {"valid", true}};
        Request r{"POST", "dravik://index.html/__events", "/__events", {}, {}};
        r.headers.emplace_back(
            "dravik-data",
            base64::encode(
                Json{{"name", "change"}, {"element", input}, {"data", data}, {"bubbles", true}}
                    .dump()));
        harness->layer.callbacks.at(1).serve(r, Responder([](Response) {}));
    }

    std::shared_ptr<FakeChooser> chooser = std::make_shared<FakeChooser>();
    std::unique_ptr<test::AppHarness> harness;
    test::PageClient page;
    dravik::ElementId input = 0;
    std::shared_ptr<std::optional<Response>> pending;
};

// A null accept becomes JSON null. The values are empty, so the files chosen are the only entries
// in the answer.
std::string page_request(const char* accept, bool multiple) {
    Json r = {{"accept", accept ? Json(accept) : Json()},
              {"multiple", multiple},
              {"directory", false},
              {"event", "change&input"},
              {"target", 3},
              {"bubbles", true},
              {"target_name", "f"},
              {"values", Json::array()}};
    return base64::encode(r.dump());
}

TEST_F(FileDialogRoadTest, ChosenFilesAreAnsweredAndOnlyTheyGetHandles) {
    kv::test::ScratchDir dir;
    kv::test::put(dir / "take.wav", "RIFF");
    // This file really exists, so a missing handle for it later cannot be put down to a missing
    // file.
    kv::test::put(dir / "secret.txt", "key");
    EXPECT_FALSE(request(page_request(".wav", true))) << "answered once the user has chosen";
    ASSERT_EQ(chooser->asked.size(), 1u);
    EXPECT_TRUE(chooser->asked[0].multiple);
    EXPECT_EQ(chooser->asked[0].filter->name, "*.wav");
    chooser->answer({dir / "take.wav"});
    ASSERT_TRUE(*pending);
    const Response& answer = **pending;
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.headers, (std::vector<Header>{{"Content-Type", "application/json"}}));
    auto body = Json::parse(answer.body);
    ASSERT_EQ(body["values"].size(), 1u);
    EXPECT_EQ(body["values"][0]["file"]["path"], (dir / "take.wav").string());

    // Capturing starts after the dialog is done, so the count of one below covers the change event
    // alone.
    kv::test::LogCapture log("dravik_desktop::webview");
    // The stated size of 1 does not match the 4 bytes of take.wav, and the handle is given all the
    // same.
    auto file_value = [](const fs::path& p) {
        return Json{
            {"key", "f"},
            {"file",
             {{"path", p.string()}, {"size", 1}, {"last_modified", 0}, {"content_type", ""}}}};
    };
    change(Json::array({file_value(dir / "take.wav"), file_value(dir / "secret.txt"),
                        Json{{"key", "n"}, {"text", "x"}}}));
    // The refused file still counts as a form value, giving two files and one text; only its
    // handle is withheld.
    EXPECT_EQ(heard.values, 3u);
    EXPECT_EQ(heard.handles, std::vector<fs::path>{dir / "take.wav"})
        << "a path the page names but the user never chose gets no handle";
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_NE(log.texts()[0].find("secret.txt"), std::string::npos) << log.texts()[0];
}

TEST_F(FileDialogRoadTest, EveryRequestIsAnswered) {
    kv::test::LogCapture log("dravik_desktop::protocol");
    struct Case {
        std::optional<std::string> header;
        const char* logged;
    };
    // Each case gets one step further: no header, then raw JSON whose braces and quotes are not
    // base64, then good base64 whose JSON lacks the required keys.
    const Case cases[] = {
        {std::nullopt, "Failed to get x-dravik-data header"},
        {std::string("{\"accept\":null}"), "Failed to decode x-dravik-data header from base64"},
        {base64::encode("{\"accept\":null}"), "Failed to parse x-dravik-data header as JSON"},
    };
    for (const auto& c : cases) {
        auto answer = request(c.header);
        ASSERT_TRUE(answer) << c.logged;
        EXPECT_EQ(answer->status, 400u) << c.logged;
        // Guards the back() below, which needs at least one text. The capture spans the whole
        // loop, so the last text belongs to this case.
        ASSERT_FALSE(log.texts().empty());
        EXPECT_NE(log.texts().back().find(c.logged), std::string::npos) << log.texts().back();
    }
    // None of the bad requests may open a dialog, since they are refused before the chooser is
    // reached.
    EXPECT_TRUE(chooser->asked.empty());

    // A chosen file gone before it is described: a server error, not silence.
    kv::test::ScratchDir dir;
    // The request itself is valid and stays open; the failure comes only once the chooser names a
    // file that was never created.
    EXPECT_FALSE(request(page_request(nullptr, false)));
    chooser->answer({dir / "gone.wav"});
    ASSERT_TRUE(*pending);
    EXPECT_EQ((*pending)->status, 500u);
}

}  // namespace
}  // namespace kv::shell
