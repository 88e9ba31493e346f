#pragma once
// The window's flows on the root harness: a native window that records what the flows ask of it
// (exits, close requests, file dialogs answered by the test), key presses as the page's key
// script posts them, and the commands the scripted engine receives between two marks.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravik/runtime.hpp"
#include "ui/link/commands.hpp"
#include "ui/window/flows.hpp"
#include "ui/window/tests/root_harness.hpp"

namespace kv::ui::window::test {

// Answers each open-file request with the next queued path; an empty queue cancels.
struct FakeOpenChooser final : OpenFileChooser {
    void choose(const OpenRequest& request,
                std::function<void(std::optional<std::filesystem::path>)> done) override {
        requests.push_back(request);
        std::optional<std::filesystem::path> answer;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        done(std::move(answer));
    }
    std::deque<std::filesystem::path> answers;
    std::vector<OpenRequest> requests;
};

// Saves each file under its proposed name in `folder`; without a folder every dialog is
// cancelled.
struct FakeSaveChooser final : panels::SaveFileChooser {
    void choose(const panels::SaveRequest& request,
                std::function<void(std::optional<std::filesystem::path>)> done) override {
        requests.push_back(request);
        if (!folder) return done(std::nullopt);
        done(*folder / request.default_name);
    }
    std::optional<std::filesystem::path> folder;
    std::vector<panels::SaveRequest> requests;
};

struct FlowHost final : WindowHost {
    dravik::Task<bool> reveal_when_styled() override { co_return true; }
    bool page_recovering() const override { return false; }
    std::uint64_t add_menu_handler(std::function<void(const std::string&)> handler) override {
        menu = std::move(handler);
        return 1;
    }
    void remove_menu_handler(std::uint64_t) override {}
    void set_close_handler(std::function<bool()> handler) override { close = std::move(handler); }
    std::shared_ptr<OpenFileChooser> open_chooser() override { return opener; }
    std::shared_ptr<panels::SaveFileChooser> save_chooser() override { return saver; }
    // As the shell does: the close handler decides.
    void request_close() override {
        ++close_requests;
        if (close && close()) ++closed;
    }
    void exit_process(int code) override { exits.push_back(code); }
    void open_logs_folder() override { ++logs_opened; }

    std::function<void(const std::string&)> menu;
    std::function<bool()> close;
    std::shared_ptr<FakeOpenChooser> opener = std::make_shared<FakeOpenChooser>();
    std::shared_ptr<FakeSaveChooser> saver = std::make_shared<FakeSaveChooser>();
    int close_requests = 0;
    int closed = 0;
    std::vector<int> exits;
    int logs_opened = 0;
};

class FlowHarness : public RootHarness {
  protected:
    FlowHarness() { setup.options.host = host; }

    Flows flows() {
        std::optional<Flows> found;
        app->dom.in_scope(app->dom.root_scope(),
                          [&] { found = dravik::try_consume_context<Flows>(); });
        EXPECT_TRUE(found) << "the root provides its flows";
        return *found;
    }

    // One key press as the page's key script posts it, handled as the root's listener does.
    void key(std::string code, bool ctrl = false, bool shift = false, bool typing = false) {
        PageMessage m;
        m.type = PageMessage::Type::KeyDown;
        m.code = std::move(code);
        m.ctrl = ctrl;
        m.shift = shift;
        m.typing = typing;
        on_ui([&] { setup.root->input.keys.get()(m); });
    }

    void start_task(dravik::Task<void> task) {
        app->dom.spawn_in(app->dom.root_scope(), std::move(task));
        app->update();
    }

    // The commands the engine got since the last call, up to a mark the test sends now
    // (ClearAccumulated, which no flow sends).
    std::vector<proto::Command> sent() {
        on_ui([] {
            link::send_if_connected(
                link::LinkMessage(proto::Command(proto::cmd::ClearAccumulated{})));
        });
        std::vector<proto::Command> out;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            app->update();
            auto c = client->read_command(20ms);
            if (!c) continue;
            if (std::holds_alternative<proto::cmd::ClearAccumulated>(*c)) return out;
            out.push_back(std::move(*c));
        }
        ADD_FAILURE() << "the mark never came";
        return out;
    }

    const std::optional<state::DialogKind>& dialog() const { return s().dialog.dialog.peek(); }
    std::string dialog_title_shown() const {
        return dialog() ? state::dialog_title(*dialog()) : std::string("(none)");
    }
    std::string dialog_body_shown() const {
        return dialog() ? state::dialog_body_html(*dialog()) : std::string("(none)");
    }

    std::shared_ptr<FlowHost> host = std::make_shared<FlowHost>();
};

// A readable command in failure messages.
inline std::string line_of(const proto::Command& c) {
    auto line = c.to_line();
    return line ? *line : std::string("(no line)");
}

inline std::vector<std::string> lines_of(const std::vector<proto::Command>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands)
        out.push_back(line_of(c));
    return out;
}

inline std::string line_of_edit(proto::Edit edit) {
    std::string line = line_of(proto::Command(proto::cmd::Edit{std::move(edit)}));
    return line;
}

}  // namespace kv::ui::window::test
