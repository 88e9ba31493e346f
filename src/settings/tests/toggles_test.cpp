// The window's preference handlers: each edit goes through the store and is saved at once.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "log/testing/log_capture.hpp"
#include "settings/file.hpp"
#include "settings/toggles.hpp"
#include "util/testing/scratch.hpp"

namespace kv::settings {
namespace {

namespace fs = std::filesystem;

// The shape of the window's reactive store that the handlers use, counting its writes.
class FakeStore {
  public:
    explicit FakeStore(Settings initial) : value_(std::make_shared<Settings>(std::move(initial))) {}

    template <class F>
    void update(F&& change) const {
        std::forward<F>(change)(*value_);
        ++*writes_;
    }
    const Settings& peek() const { return *value_; }

    template <class M>
    class Field {
      public:
        Field(const FakeStore& store, M Settings::*member) : store_(store), member_(member) {}
        const M& peek() const { return store_.value_.get()->*member_; }
        void set(M v) const {
            store_.value_.get()->*member_ = std::move(v);
            ++*store_.writes_;
        }

      private:
        const FakeStore& store_;
        M Settings::*member_;
    };
    template <class M>
    Field<M> field(M Settings::*member) const {
        return Field<M>(*this, member);
    }

    int writes() const { return *writes_; }

  private:
    std::shared_ptr<Settings> value_;
    std::shared_ptr<int> writes_ = std::make_shared<int>(0);
};

class SettingsHandlers : public testing::Test {
  protected:
    test::ScratchDir home;
    test::ScopedEnv xdg{"XDG_CONFIG_HOME", home.path().string()};
    fs::path file = home.path() / "velmora" / "karvelt" / "config" / "settings.ron";

    bool saved() const { return fs::exists(file); }
    Settings on_disk() const { return Settings::read(file); }
    void forget_file() const { fs::remove(file); }
};

TEST_F(SettingsHandlers, EveryToggleFlipsItsFieldAndSavesEachTime) {
    struct Case {
        const char* name;
        std::function<void(const FakeStore&)> handler;
        bool Settings::*field;
    };
    const std::vector<Case> cases = {
        {"left pane", toggle_left_pane, &Settings::left_pane},
        {"right pane", toggle_right_pane, &Settings::right_pane},
        {"impulse response", toggle_show_ir, &Settings::show_ir},
        {"coherence", toggle_show_coh, &Settings::show_coh},
        {"magnitude", toggle_show_mag, &Settings::show_mag},
        {"phase", toggle_show_phase, &Settings::show_phase},
        {"spectrum", toggle_show_rta, &Settings::show_rta},
        {"reflections", toggle_show_reflect, &Settings::show_reflect},
        {"dark mode", toggle_dark_mode<FakeStore>, &Settings::dark_mode},
    };
    for (const Case& c : cases) {
        const Settings start;
        FakeStore store(start);
        forget_file();
        c.handler(store);
        EXPECT_EQ(store.peek().*c.field, !(start.*c.field)) << c.name;
        ASSERT_TRUE(saved()) << c.name;
        EXPECT_EQ(on_disk(), store.peek()) << c.name;

        // Pressed again: back to the start, and the file is written again.
        forget_file();
        c.handler(store);
        EXPECT_EQ(store.peek(), start) << c.name;
        ASSERT_TRUE(saved()) << c.name;
        EXPECT_EQ(on_disk(), start) << c.name;
        EXPECT_EQ(store.writes(), 2) << c.name;
    }
}

TEST_F(SettingsHandlers, SizeResetsPaneWidthsOnlyWhenItChanges) {
    Settings start;
    start.ui_size = UiSize::Small;
    start.left_width = 312.5f;
    start.right_width = 280.0f;
    FakeStore store(start);

    set_ui_size(store, UiSize::Small);
    EXPECT_EQ(store.peek(), start);
    ASSERT_TRUE(saved());  // the same size still rewrites the file

    set_ui_size(store, UiSize::Normal);
    EXPECT_EQ(store.peek().ui_size, UiSize::Normal);
    EXPECT_EQ(store.peek().left_width, 0.0f);
    EXPECT_EQ(store.peek().right_width, 0.0f);
    EXPECT_EQ(on_disk(), store.peek());
}

TEST_F(SettingsHandlers, ConsolePartsAreReplacedWhole) {
    FakeStore store{Settings{}};
    const project::Parts parts{true, false, false, true, false, true, false};
    set_wing_parts(store, parts);
    EXPECT_EQ(store.peek().wing_parts, parts);
    EXPECT_EQ(on_disk().wing_parts, parts);
}

TEST_F(SettingsHandlers, WeightingByChooserLabelAndUnknownLabelsIgnored) {
    struct Case {
        const char* label;
        Weighting w;
    };
    for (const Case c :
         {Case{"A (ear, noise limits)", Weighting::A}, Case{"C (near flat, peaks)", Weighting::C},
          Case{"Z (flat)", Weighting::Z}}) {
        Settings start;
        start.weighting = c.w == Weighting::Z ? Weighting::C : Weighting::Z;
        FakeStore store(start);
        set_weighting(store, c.label);
        EXPECT_EQ(store.peek().weighting, c.w) << c.label;
        EXPECT_EQ(on_disk().weighting, c.w) << c.label;
        EXPECT_EQ(edit::weighting_label(c.w), c.label);
    }

    forget_file();
    FakeStore store{Settings{}};
    for (const char* label : {"A", "a (ear, noise limits)", "", "Z (flat) "}) {
        set_weighting(store, label);
        EXPECT_EQ(store.writes(), 0) << label;
        EXPECT_FALSE(saved()) << label;
    }
    EXPECT_EQ(store.peek(), Settings{});
}

TEST_F(SettingsHandlers, SmoothingTextIsAWholeNumberUpTo255ElseZero) {
    struct Case {
        const char* text;
        std::uint8_t n;
    };
    const Case cases[] = {{"24", 24}, {"+7", 7}, {"007", 7}, {"255", 255}, {"0", 0},
                          {"256", 0}, {"-1", 0}, {"abc", 0}, {"", 0},      {"+", 0},
                          {" 5", 0},  {"5 ", 0}, {"1.5", 0}, {"++3", 0},   {"99999999999", 0}};
    for (const Case& c : cases) {
        FakeStore store{Settings{}};
        set_smoothing(store, c.text);
        set_spl_smoothing(store, c.text);
        EXPECT_EQ(store.peek().smoothing, c.n) << '"' << c.text << '"';
        EXPECT_EQ(store.peek().spl_smoothing, c.n) << '"' << c.text << '"';
        EXPECT_EQ(on_disk(), store.peek());
    }
}

TEST_F(SettingsHandlers, LevelRangeEntriesKeepTenDbApartWithinTheLimits) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        bool top;
        float top_db, bottom_db, offset;
        double entered;
        float stored;
    };
    const Case cases[] = {
        {"top below the offset", true, -20, -100, 100, 50, -50},
        {"top raised to bottom + 10", true, -20, -100, 100, 5, -90},
        {"top lowered to 200", true, -20, -100, 100, 350, 200},
        {"top not a number counts as 0", true, -20, -100, 0, nan, 0},
        {"top not a number, bottom above", true, 0, 20, 0, nan, 30},
        {"top +inf", true, -20, -100, 0, inf, 200},
        {"top -inf", true, -20, -100, 0, -inf, -90},
        {"bottom raised to -200", false, -20, -100, 0, -300, -200},
        {"bottom lowered to top - 10", false, -20, -100, 0, -15, -30},
        {"bottom with the offset", false, 50, -100, 100, 0, -100},
        {"bottom not a number counts as 0", false, 50, -100, 0, nan, 0},
        {"bottom not a number, top low", false, -20, -100, 0, nan, -30},
        {"bottom -inf", false, -20, -100, 0, -inf, -200},
    };
    for (const Case& c : cases) {
        Settings start;
        start.spl_range_top_db = c.top_db;
        start.spl_range_bottom_db = c.bottom_db;
        FakeStore store(start);
        if (c.top) {
            set_spl_range_top(store, c.entered, c.offset);
            EXPECT_EQ(store.peek().spl_range_top_db, c.stored) << c.what;
            EXPECT_EQ(store.peek().spl_range_bottom_db, c.bottom_db) << c.what;
        } else {
            set_spl_range_bottom(store, c.entered, c.offset);
            EXPECT_EQ(store.peek().spl_range_bottom_db, c.stored) << c.what;
            EXPECT_EQ(store.peek().spl_range_top_db, c.top_db) << c.what;
        }
        EXPECT_EQ(on_disk(), store.peek()) << c.what;
    }
}

TEST_F(SettingsHandlers, WithoutAConfigurationFolderNothingIsWritten) {
    // A file where the base folder should be: the configuration folder cannot be made.
    test::write_file(home / "blocked", "x");
    test::ScopedEnv blocked{"XDG_CONFIG_HOME", (home / "blocked").string()};
    test::LogCapture log(kSettingsLogTarget);
    FakeStore store{Settings{}};
    toggle_left_pane(store);
    EXPECT_FALSE(store.peek().left_pane);
    EXPECT_EQ(fs::file_size(home / "blocked"), 1u);
    EXPECT_EQ(log.texts(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kv::settings
