// The strip text listing: its blocks line by line, and the "Text" button's save and notice.
#include "ui/panels/strip_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ui/panels/tests/fixtures.hpp"
#include "util/testing/scratch.hpp"

namespace kv::ui::panels {
namespace {

using project::Band;
using project::BandKind;
using project::FilterKind;
using project::Parts;
using project::QConv;
using project::Source;

// The flags are filled in by position. A member added to the end of Parts would take its default
// here and not be switched on by this line.
const Parts kAll{true, true, true, true, true, true, true};

// Reads in binary so that line endings are compared as they are stored. A file that can't be
// opened gives an empty string, and the comparison then fails rather than the read.
std::string golden(const std::string& name) {
    std::ifstream in(std::filesystem::path(KV_PANELS_GOLDEN_DIR) / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A strip with every part a listing can show switched off or empty.
Source bare(std::string name) {
    // Only the bands need clearing: a strip as new has its filters and shaping off already.
    Source s = Source::named(std::move(name));
    s.bands.clear();
    return s;
}

TEST(StripText, TheMainsExample) {
    Source mains = bare("Mains");
    // Switch, kind, slope in dB per octave, then corner frequency.
    mains.hp = project::Filter{true, FilterKind::Butterworth, 24, 80.0f};
    mains.bands = {Band{1000.0f, -3.0f, 2.0f, true, BandKind::Peak}};
    EXPECT_EQ(strips_text({mains}, kAll), golden("mains.txt"));
}

// The window end-to-end test's project after its edits: three sources as new, Sub renamed Sub
// Bass and its delay typed into the card; the text it exports is this file.
TEST(StripText, TheWindowTestsProject) {
    // The six default bands are off, and bands that are off get no line in the listing.
    Source sub = Source::named("Sub Bass");
    sub.delay_ms = 2.5f;
    EXPECT_EQ(strips_text({Source::named("Main L"), Source::named("Main R"), sub}, kAll),
              golden("window_strips.txt"));
}

TEST(StripText, Blocks) {
    struct Case {
        std::string what;
        std::vector<Source> strips;
        Parts parts;
        std::string text;
    };
    Source wing = bare("W");
    wing.q_as = QConv::Wing;
    // The gains test the rounding to one decimal: 1.25 is exactly halfway and prints as +1.2, and
    // -0.04 prints as -0.0, keeping its sign.
    wing.bands = {Band{80.0f, 1.25f, 2.0f, true, BandKind::Peak},
                  Band{20000.0f, -0.04f, 2.0f, true, BandKind::HighShelf}};
    Source galileo = wing;
    galileo.q_as = QConv::Galileo;
    // Drops the shelf, which leaves the peak whose stored Q of 2 reads as a bandwidth of 0.50.
    galileo.bands.resize(1);
    Source ah = galileo;
    ah.q_as = QConv::AllenHeath;
    ah.bands[0].q = 1.414f;
    Source numbered = bare("N");
    // Bands 2 and 4 are off. The rest keep their place in the list as their number, so the listing
    // shows 1, 3 and 5 and not 1 to 3.
    for (int i = 0; i < 5; ++i)
        numbered.bands.push_back(Band{100.0f * (i + 1), 0.0f, 1.0f, i % 2 == 0, BandKind::Peak});
    Source callisto = bare("C");
    // The values sit on or near rounding edges: -0.25 prints as -0.2, 250.4 as 250 and 1000.5 as
    // 1000.
    callisto.shaping = {true,
                        project::ShapingModel::Callisto,
                        {1.0f, -2.0f, 0.0f, 3.5f, -0.25f},
                        {62.0f, 250.4f, 1000.5f, 4000.0f},
                        {12, 24, 6, 12}};
    callisto.peq = false;
    Source galileo_shape = bare("G");
    // The fifth gain of 9.0, the fourth knee of 20000 and the slopes are filled in although the
    // Galileo line has no place for them, so any that leaks into the text is noticed.
    galileo_shape.shaping = {true,
                             project::ShapingModel::Galileo,
                             {1.0f, -2.0f, 0.0f, 3.5f, 9.0f},
                             {125.0f, 500.0f, 4000.0f, 20000.0f},
                             {6, 6, 6, 6}};
    Source filters = bare("F");
    filters.gain_db = -3.46f;
    // The nearest float to 1.005 is slightly below it, so two decimals give 1.00 and not 1.01.
    filters.delay_ms = 1.005f;
    filters.invert = true;
    // The elliptic filter prints as "ell" without its slope, whereas the Linkwitz-Riley one below
    // shows 48 dB/oct.
    filters.hp = {true, FilterKind::GalileoElliptic, 24, 39.6f};
    filters.lp = {true, FilterKind::LinkwitzRiley, 48, 120.0f};
    Source zoned = bare("Z");
    zoned.bands = {Band{500.0f, -2.0f, 1.0f, true, BandKind::Peak}};
    // Each zone gets a full block with the strip's bands first and its own numbered on from there.
    // The second zone has none of its own and still gets its block.
    zoned.zones.resize(2);
    zoned.zones[0].position = "FOH";
    zoned.zones[0].bands = {Band{3000.0f, 1.0f, 4.0f, true, BandKind::Peak}};
    zoned.zones[1].position = "Row 12";
    Source eq_off = bare("E");
    eq_off.bands = {Band{500.0f, -2.0f, 1.0f, true, BandKind::Peak}};
    // Shaping is on and PEQ off, so each would produce a line if the EQ part were not left out.
    eq_off.shaping.on = true;
    eq_off.peq = false;
    Parts no_eq = kAll;
    no_eq.eq = no_eq.zone_eq = no_eq.air = false;
    Parts gain_only{};
    // With these two cleared as well, the gain is all that is listed, without delay, polarity,
    // filters or bands.
    gain_only.zone_eq = gain_only.air = false;

    const std::vector<Case> cases = {
        {"no strips", {}, kAll, ""},
        {"Wing Q; frequencies in six places; shelves without Q",
         {wing},
         kAll,
         "W\n  gain +0.0 dB, delay 0.00 ms, polarity normal\n"
         "  HP off, LP off, bands as Q (Wing)\n"
         "   1  PK      80 Hz  +1.2 dB  Q 2.50\n"
         "   2  HS   20000 Hz  -0.0 dB\n"},
        {"Galileo bandwidth",
         {galileo},
         kAll,
         "W\n  gain +0.0 dB, delay 0.00 ms, polarity normal\n"
         "  HP off, LP off, bands as B/W (Galileo)\n"
         "   1  PK      80 Hz  +1.2 dB  B/W 0.50\n"},
        {"A&H width",
         {ah},
         kAll,
         "W\n  gain +0.0 dB, delay 0.00 ms, polarity normal\n"
         "  HP off, LP off, bands as Width (A&H)\n"
         "   1  PK      80 Hz  +1.2 dB  Width 0.33\n"},
        {"bands numbered in the whole list",
         {numbered},
         kAll,
         "N\n  gain +0.0 dB, delay 0.00 ms, polarity normal\n"
         "  HP off, LP off, bands as Q (RBJ)\n"
         "   1  PK     100 Hz  +0.0 dB  Q 1.00\n"
         "   3  PK     300 Hz  +0.0 dB  Q 1.00\n"
         "   5  PK     500 Hz  +0.0 dB  Q 1.00\n"},
        {"Callisto shaping: five gains, four knees, slopes; PEQ off",
         {callisto},
         kAll,
         "C\n  gain +0.0 dB, delay 0.00 ms, polarity normal\n"
         "  HP off, LP off, bands as Q (RBJ)\n"
         "  shaping (Callisto) +1.0 / -2.0 / +0.0 / +3.5 / -0.2 dB, knees 62 / 250 / 1000 / 4000 "
         "Hz, slopes 12 / 24 / 6 / 12 dB/oct\n"
         "  PEQ off\n"},
        {"Galileo shaping: four gains, three knees",
         {galileo_shape},
         kAll,
         "G\n  gain +0.0 dB, delay 0.00 ms, polarity normal\n"
         "  HP off, LP off, bands as Q (RBJ)\n"
         "  shaping (Galileo) +1.0 / -2.0 / +0.0 / +3.5 dB, knees 125 / 500 / 4000 Hz\n"},
        {"filters, gain, delay and polarity",
         {filters},
         kAll,
         "F\n  gain -3.5 dB, delay 1.00 ms, polarity inverted\n"
         "  HP ell at 40 Hz, LP LR 48 dB/oct at 120 Hz, bands as Q (RBJ)\n"},
        {"one block per zone, the strip's bands in each",
         {zoned},
         kAll,
         "Z / FOH\n  gain +0.0 dB, delay 0.00 ms, polarity normal\n"
         "  HP off, LP off, bands as Q (RBJ)\n"
         "   1  PK     500 Hz  -2.0 dB  Q 1.00\n"
         "   2  PK    3000 Hz  +1.0 dB  Q 4.00\n"
         "\n"
         "Z / Row 12\n  gain +0.0 dB, delay 0.00 ms, polarity normal\n"
         "  HP off, LP off, bands as Q (RBJ)\n"
         "   1  PK     500 Hz  -2.0 dB  Q 1.00\n"},
        {"without the EQ part: no bands, shaping or PEQ lines",
         {eq_off},
         no_eq,
         "E\n  gain +0.0 dB, delay 0.00 ms, polarity normal\n  HP off, LP off\n"},
        {"gain alone", {eq_off}, gain_only, "E\n  gain +0.0 dB\n"},
        {"two strips, an empty line between",
         {bare("A"), bare("B")},
         gain_only,
         "A\n  gain +0.0 dB\n\nB\n  gain +0.0 dB\n"},
        {"a name's control characters go",
         {bare("Kick\n\tL\x1b")},
         gain_only,
         "Kick  L\n  gain +0.0 dB\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(strips_text(c.strips, c.parts), c.text);
    }
}

// The save dialog: answers every request with the path it holds (none: cancelled).
class FixedChooser : public SaveFileChooser {
  public:
    void choose(const SaveRequest& request,
                std::function<void(std::optional<std::filesystem::path>)> done) override {
        requests.push_back(request);
        // Answers before choose() returns, so a test has to set the path before it presses the
        // button.
        done(path);
    }
    std::optional<std::filesystem::path> path;
    std::vector<SaveRequest> requests;
};

class TextButton : public test::LinkedPanels {
  protected:
    // The delay gives the listing a value that differs from a new strip's, which the save test
    // then looks for.
    void SetUp() override {
        world.state.project.design.sources[1].delay_ms = 2.5f;
        start();
    }
    // Presses the button, moves the app's clock on by the dialog's pause and returns the status
    // message. Without that step the message would be read too early.
    std::string press() {
        on_ui([&] {
            export_strips(ExportContext{ctx(), st().settings, st().status_message, chooser, {}});
        });
        app->advance(kSaveDialogPause);
        return st().status_message.peek();
    }
    kv::test::ScratchDir dir;
    // Shared, because the export takes the chooser while the test goes on setting its path and
    // reading its requests.
    std::shared_ptr<FixedChooser> chooser = std::make_shared<FixedChooser>();
};

TEST_F(TextButton, SavesTheListingWhereTheUserChooses) {
    chooser->path = dir.path() / "strips.txt";
    EXPECT_EQ(press(), "Exported to " + chooser->path->string());
    ASSERT_EQ(chooser->requests.size(), 1u);
    EXPECT_EQ(chooser->requests[0],
              (SaveRequest{"Export strips", "karvelt-strips.txt", SaveFilter{"Text", {"txt"}}}));
    std::ifstream in(*chooser->path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), strips_text(ctx().design.peek(), kAll));
    // The line above would also pass if the edited delay were missing from both texts, so the
    // delay is looked for by itself.
    EXPECT_NE(text.str().find("delay 2.50 ms"), std::string::npos);
}

TEST_F(TextButton, AFailedWriteSaysWhyAndACancelSaysNothing) {
    // The folder is never created, so the file can't be opened for writing.
    chooser->path = dir.path() / "no such folder" / "strips.txt";
    // Checks only how the message starts, since the reason after it can differ between systems.
    EXPECT_EQ(press().rfind("Export failed: ", 0), 0u);
    // A known message put there first shows that cancelling leaves the status alone and doesn't
    // clear it.
    on_ui([&] { st().status_message.set("before"); });
    chooser->path.reset();
    EXPECT_EQ(press(), "before");
}

}  // namespace
}  // namespace kv::ui::panels
