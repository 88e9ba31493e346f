/*
 * Turns the chooser's callback into an awaitable result by way of a oneshot channel.
 */
#include "ui/window/file_dialogs.hpp"

#include <utility>

#include "dravik/channels.hpp"
#include "dravik/runtime.hpp"

namespace kv::ui::window {

dravik::Task<std::optional<std::filesystem::path>> open_file_dialog(
    std::shared_ptr<OpenFileChooser> chooser, OpenRequest request) {
    // The pause comes before the null check, so a missing chooser also answers only after it.
    co_await dravik::sleep(panels::kSaveDialogPause);
    if (!chooser) co_return std::nullopt;
    using Choice = std::optional<std::filesystem::path>;
    auto [sender, receiver] = dravik::oneshot<Choice>();
    {
        // Only the chooser's callback holds the sender: dropped unanswered, it closes the
        // channel, which counts as a cancel.
        auto answer = std::make_shared<dravik::OneshotSender<Choice>>(std::move(sender));
        // std::function needs a copyable callable, hence the sender behind a shared pointer.
        std::function<void(Choice)> done = [answer](Choice path) { answer->send(std::move(path)); };
        answer.reset();
        chooser->choose(request, std::move(done));
    }
    // Two layers: the outer is empty when the channel closed unanswered, the inner when the
    // chooser answered with no file.
    std::optional<Choice> chosen = co_await receiver.recv();
    if (!chosen) co_return std::nullopt;
    co_return std::move(*chosen);
}

panels::SaveFilter project_file_filter() {
    return {"Karvelt Project", {"kvproject"}};
}

}  // namespace kv::ui::window
