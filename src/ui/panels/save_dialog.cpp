/*
 * Runs one save from pause to written file as a single task, bridging the chooser's callback to
 * the awaiting code with a one-shot channel.
 */
#include "ui/panels/save_dialog.hpp"

#include "dravik/channels.hpp"
#include "dravik/runtime.hpp"
#include "util/files.hpp"

namespace kv::ui::panels {

// The parameters are taken by value so that they live in the coroutine across its suspensions.
dravik::Task<SaveOutcome> save_file_dialog(std::shared_ptr<SaveFileChooser> chooser,
                                           SaveRequest request, std::string bytes) {
    co_await dravik::sleep(kSaveDialogPause);
    if (!chooser) co_return save::Cancelled{};
    using Choice = std::optional<std::filesystem::path>;
    auto [sender, receiver] = dravik::oneshot<Choice>();
    {
        // Only the chooser's callback holds the sender: a callback dropped unanswered closes the
        // channel and counts as a cancel.
        auto answer = std::make_shared<dravik::OneshotSender<Choice>>(std::move(sender));
        // std::function needs a copyable callable, hence the shared pointer around the sender.
        std::function<void(Choice)> done = [answer](Choice path) { answer->send(std::move(path)); };
        answer.reset();
        chooser->choose(request, std::move(done));
    }
    std::optional<Choice> chosen = co_await receiver.recv();
    // The outer optional is empty when the channel closed unanswered, the inner one when the
    // dialog closed without a path.
    if (!chosen || !*chosen) co_return save::Cancelled{};
    const std::filesystem::path& path = **chosen;
    if (auto written = write_atomic(path, bytes); !written) co_return save::Failed{written.error()};
    co_return save::Saved{path.string()};
}

}  // namespace kv::ui::panels
