#pragma once
// The right pane's cards in the real root against a scripted engine: find a card by its title
// and a row by its label, open a row's dropdown and read its options, pick one as the user
// would (through the list in the dropdown layer), type into a stepper, click a button.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dravik/testing/fake_mounted_element.hpp"
#include "ui/window/tests/root_harness.hpp"

namespace kv::ui::window::test {

// A State whose engine lists these devices: two PulseAudio inputs (a two-channel monitor and a
// MADI card of 64 channels, 32 at 96 kHz) and an ALSA one; two PulseAudio outputs.
inline proto::State device_state() {
    proto::State s = engine_state();
    s.inputs = {
        {"PulseAudio",
         {{"pulse:mon", "Monitor of Null", 2, {{48000, 2}}},
          {"pulse:madi", "MADI", 64, {{48000, 64}, {96000, 32}}}}},
        {"ALSA", {{"alsa:hw", "HW", 8, {{48000, 8}, {96000, 2}}}}},
    };
    s.outputs = {{"PulseAudio",
                  {{"pulse:spk", "Speakers", 2, {{48000, 2}}},
                   {"pulse:madi-out", "MADI out", 64, {{48000, 64}, {96000, 32}}}}}};
    s.settings.host = "PulseAudio";
    s.settings.device = "pulse:madi";
    s.settings.device_name = "MADI";
    s.settings.out_device = "pulse:madi-out";
    s.settings.out_channels = {0, 1};
    s.settings.spl_input = {"PulseAudio", "pulse:mon", "Monitor of Null", 0, 48000, ""};
    s.mic_cals = {"umik.txt"};
    return s;
}

using Options = std::vector<std::pair<std::string, std::string>>;

class CardHarness : public RootHarness {
  protected:
    void SetUp() override {
        setup.child = [] {
            const auto& st = dravik::use_context<state::WindowState>();
            return render_layout(*st);
        };
    }
    void start_cards(const proto::State& state = device_state()) {
        start_connected(state);
        // The dropdown asks the page for its viewport before it opens.
        app->document->on_evaluate([](dravik::test::FakeDocument::Evaluation& e) {
            if (e.script().find("innerWidth") != std::string::npos)
                e.send(dravik::Json::array({1280, 800}));
        });
        app->update();
    }

    std::vector<dravik::ElementId> descendants(dravik::ElementId from = dravik::kRootElement) {
        std::vector<dravik::ElementId> out;
        for (auto id : app->page.children(from)) {
            out.push_back(id);
            auto below = descendants(id);
            out.insert(out.end(), below.begin(), below.end());
        }
        return out;
    }
    std::string cls(dravik::ElementId id) { return app->page.attribute(id, "class").value_or(""); }

    // The card whose header reads `title`; the pinned card by the title "pinned".
    std::optional<dravik::ElementId> card(std::string_view title) {
        for (auto id : descendants()) {
            if (!cls(id).starts_with("kv-card")) continue;
            if (title == "pinned" && cls(id) == "kv-card pinned") return id;
            const auto kids = app->page.children(id);
            if (kids.empty() || cls(kids[0]) != "folder static") continue;
            if (app->page.text_content(kids[0]) == title) return id;
        }
        return std::nullopt;
    }
    // The labels of a card's rows, in order.
    std::vector<std::string> rows(std::string_view title) {
        std::vector<std::string> out;
        for (auto id : app->page.children(*card(title)))
            if (cls(id) == "row") out.push_back(app->page.text_content(app->page.children(id)[0]));
        return out;
    }
    // The element after a row's label: the control, or the "controls" holding several.
    dravik::ElementId control(std::string_view title, std::string_view label) {
        const auto c = card(title);
        EXPECT_TRUE(c) << title;
        for (auto id : app->page.children(*c)) {
            if (cls(id) != "row") continue;
            const auto kids = app->page.children(id);
            if (app->page.text_content(kids[0]) == label) return kids.at(1);
        }
        ADD_FAILURE() << "no row " << label << " in " << title;
        return 0;
    }
    // The text a row's control shows (a dropdown's current label, a button's label).
    std::string shown(std::string_view title, std::string_view label) {
        return app->page.text_content(control(title, label));
    }
    // The value a stepper shows ("" while disabled).
    std::string stepper_value(std::string_view title, std::string_view label, std::size_t n = 0) {
        return app->page.attribute(stepper_input(title, label, n), "value").value_or("");
    }

    // Opens a row's dropdown; its options as (value, label).
    Options options(std::string_view title, std::string_view label) {
        open(title, label);
        Options out;
        for (const auto& o : s().open_dropdown.peek()->options)
            out.emplace_back(o.value, o.label);
        on_ui([&] { s().open_dropdown.set(std::nullopt); });
        return out;
    }
    // Picks the option of that value from a row's dropdown, clicking it in the dropdown layer.
    void pick(std::string_view title, std::string_view label, std::string_view value) {
        open(title, label);
        click_open_option(value);
    }
    // Opens a row's dropdown and leaves it open; `click_open_option` picks from it later.
    void open_for_later(std::string_view title, std::string_view label) { open(title, label); }
    void click_open_option(std::string_view value) {
        const auto& opts = s().open_dropdown.peek()->options;
        std::size_t at = opts.size();
        for (std::size_t i = 0; i < opts.size(); ++i)
            if (opts[i].value == value) at = i;
        ASSERT_LT(at, opts.size()) << "no option " << value;
        const auto layer = app->page.find("div", "class", "dropdown-content dropdown-global");
        ASSERT_TRUE(layer);
        app->click(app->page.children(*layer).at(at));
    }
    // Types a value into a row's stepper (the n-th in the row) and leaves the field.
    void type(std::string_view title, std::string_view label, std::string text, std::size_t n = 0) {
        dravik::FormData data;
        data.value = std::move(text);
        app->dispatch("change", stepper_input(title, label, n), data);
    }
    // Clicks the n-th button of a row (a stepper's own buttons do not count).
    void press(std::string_view title, std::string_view label, std::size_t n = 0) {
        const auto c = control(title, label);
        std::vector<dravik::ElementId> buttons;
        for (auto id : cls(c).starts_with("button ") ? std::vector{c} : app->page.children(c))
            if (cls(id).starts_with("button ")) buttons.push_back(id);
        ASSERT_LT(n, buttons.size()) << label;
        app->click(buttons[n]);
    }

    // The engine settings of the next SetSettings the window sends; none within `limit`.
    std::optional<settings::EngineSettings> next_settings(
        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto c = command_of<proto::cmd::SetSettings>(limit);
        if (!c) return std::nullopt;
        return c->settings;
    }
    // The settings of the next SetSettings, which must come.
    settings::EngineSettings sent() {
        auto next = next_settings();
        EXPECT_TRUE(next) << "no SetSettings";
        return next.value_or(settings::EngineSettings{});
    }
    // No SetSettings within a short while.
    bool sends_nothing() { return !next_settings(std::chrono::milliseconds(150)); }

  private:
    void open(std::string_view title, std::string_view label) {
        // The control, or the dropdown inside it.
        auto container = control(title, label);
        if (!cls(container).starts_with("dropdown-container"))
            for (auto id : descendants(container))
                if (cls(id).starts_with("dropdown-container")) {
                    container = id;
                    break;
                }
        ASSERT_TRUE(cls(container).starts_with("dropdown-container")) << label;
        auto element = std::make_shared<dravik::test::FakeMountedElement>(container);
        element->answer_at_once(dravik::test::FakeMountedElement::rect(900, 100, 200, 30));
        app->dispatch("mounted", container, dravik::MountedData{element}, false);
        app->click(app->page.children(container).at(0));
        ASSERT_TRUE(s().open_dropdown.peek()) << label;
    }
    dravik::ElementId stepper_input(std::string_view title, std::string_view label, std::size_t n) {
        std::vector<dravik::ElementId> inputs;
        for (auto id : descendants(control(title, label)))
            if (cls(id) == "stepper") inputs.push_back(id);
        EXPECT_LT(n, inputs.size()) << label;
        return inputs.at(n);
    }
};

}  // namespace kv::ui::window::test
