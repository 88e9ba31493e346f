/*
 * Gathers what a press on the card needs, then leaves the slow part to a coroutine started at the
 * root. Text and bytes are built before a task starts, so later edits to the strips do not change
 * what goes out. Both kinds of send pass through one helper that waits for the pool and folds a
 * broken job into an ordinary error. Outcomes end in the notice signal, and notes about omitted
 * parts also reach the dialog when there is one.
 */
#include "ui/panels/exports.hpp"

#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include "dravik/runtime.hpp"
#include "export/compass_strip.hpp"
#include "export/wing_exchange.hpp"

namespace kv::ui::panels {

namespace {

// What a resend line or a prompted notice shows when the exchange's job panicked (the panic
// itself is in the log).
constexpr const char* kExchangeBroke = "the send stopped unexpectedly";

// Two layers of failure come back from the pool: an empty optional when the job broke, and inside
// it the exchange's own error. Both leave here as the error of a single Result, so the two send
// tasks need to check only once.
dravik::Task<Result<std::string>> exchange_on_pool(ConsoleAccess console, std::string address,
                                                   std::string text) {
    // Built apart from the co_await: temporaries inside one are not safe with g++ 12.
    std::function<Result<std::string>()> job =
        [exchange = std::move(console.exchange), address = std::move(address),
         text = std::move(text)] { return exchange(address, text); };
    dravik::Task<std::optional<Result<std::string>>> waiting =
        run_blocking<Result<std::string>>(std::move(console.pool), "wing send", std::move(job));
    std::optional<Result<std::string>> outcome = co_await std::move(waiting);
    if (!outcome) co_return Err(kExchangeBroke);
    co_return std::move(*outcome);
}

}  // namespace

ConsoleAccess console_access(BlockingPool pool) {
    return ConsoleAccess{std::move(pool), [](std::string_view address, std::string_view text) {
                             return exports::wing_exchange(address, text);
                         }};
}

void write_compass_settings(const ExportContext& ctx) {
    const std::string name = selected_source_name(ctx.strips);
    const std::optional<SelectedZone> zone = selected_zone(ctx.strips);
    const project::Source strip = strip_by_name(ctx.strips.design, name);
    const project::Parts parts = ctx.settings.peek().wing_parts;
    // Without a chosen zone the position is an empty string. The strip, zone and parts are all
    // taken at the press, before any dialog opens.
    Result<exports::CompassFile> file =
        exports::compass_file_for(strip, zone ? zone->position : std::string(), parts);
    if (!file) {
        ctx.notice.set(file.error());
        return;
    }
    // The task is given its own values and never a reference to `ctx`, because the handler has
    // returned long before the user picks a path.
    spawn_at_root(save_compass_task(ctx.chooser, ctx.notice, std::move(file->channel_name),
                                    std::move(file->bytes), std::move(file->notes), ctx.dialog));
}

// Parameters are taken by value since a coroutine keeps them in its frame across the await; a
// reference could outlive what it points to.
dravik::Task<void> save_compass_task(std::shared_ptr<SaveFileChooser> chooser, NoticeText notice,
                                     std::string channel_name, std::string bytes, std::string notes,
                                     std::optional<state::DialogState> dialog) {
    SaveRequest request{"Save Compass setting file", exports::compass_file_name(channel_name),
                        SaveFilter{"Compass Settings", {"galileoOutputEqualization"}}};
    dravik::Task<SaveOutcome> saving =
        save_file_dialog(std::move(chooser), std::move(request), std::move(bytes));
    const SaveOutcome outcome = co_await std::move(saving);
    // An outcome that is neither Saved nor Failed matches no branch, so a cancelled dialog leaves
    // the earlier notice standing.
    if (const auto* saved = std::get_if<save::Saved>(&outcome)) {
        notice.set("Saved " + saved->path + notes);
        show_left_out(dialog, "Galileo file", "Saved " + saved->path + ".", notes);
    } else if (const auto* failed = std::get_if<save::Failed>(&outcome))
        notice.set("Save failed: " + failed->error);
}

void resend_wing_routes(const ExportContext& ctx) {
    std::string address = ctx.settings.peek().wing_ip;
    std::vector<exports::RoutePlan> plans = exports::wing_route_plans(ctx.strips.design.peek());
    spawn_at_root(
        wing_send_task(ctx.console, std::move(address), std::move(plans), ctx.notice, ctx.dialog));
}

// Each plan yields exactly one line, in plan order, whether it was sent or not. With an erroneous
// plan for A and an answered one for B with note "x", there are two lines, `answered` holds B
// alone and `left_out` is "- B: x".
dravik::Task<void> wing_send_task(ConsoleAccess console, std::string address,
                                  std::vector<exports::RoutePlan> plans, NoticeText notice,
                                  std::optional<state::DialogState> dialog) {
    std::vector<std::string> lines;
    std::vector<std::string> answered;  // the targets that replied
    std::string left_out;               // "- {target}: {note}" lines of those
    for (const exports::RoutePlan& p : plans) {
        if (!p.plan) {
            lines.push_back(exports::route_line(p.target, Err(p.plan.error())));
            continue;
        }
        // `console` and `address` are copied for each round because the helper moves from its
        // parameters. Awaiting here, before the next plan is looked at, is what keeps the
        // exchanges one at a time.
        dravik::Task<Result<std::string>> sending =
            exchange_on_pool(console, address, p.plan->text);
        const Result<std::string> outcome = co_await std::move(sending);
        // As the prompted send: a reply's line carries what the console could not take.
        std::string line = exports::route_line(p.target, outcome);
        // Notes count only after a reply: for a failed send nothing is known to have arrived, so
        // its line shows the error alone.
        if (outcome) {
            line += exports::notes_suffix(p.plan->notes);
            answered.push_back(p.target);
            for (const std::string& note : p.plan->notes)
                left_out += "- " + p.target + ": " + note + "\n";
        }
        lines.push_back(std::move(line));
    }
    // Set once after the last plan, so the summary replaces the old text in one step and still
    // appears when no dialog is available.
    notice.set(exports::resend_notice(lines));
    if (!dialog || left_out.empty()) co_return;
    // Lists every target that replied, including those without notes, so it can name more targets
    // than the list below it.
    std::string sent_to;
    for (const std::string& target : answered)
        sent_to += (sent_to.empty() ? "" : ", ") + target;
    state::show_notice(*dialog, "Wing",
                       "Sent to " + sent_to + ".\n\nLeft out of the strips:\n" + left_out);
}

dravik::Task<void> wing_send_prompted(ConsoleAccess console, std::string address,
                                      std::string plan_text, std::string target,
                                      std::string notes_suffix, NoticeText notice,
                                      std::optional<state::DialogState> dialog) {
    dravik::Task<Result<std::string>> sending =
        exchange_on_pool(std::move(console), std::move(address), std::move(plan_text));
    // `target` and `notes_suffix` were not moved into the exchange because both are still needed
    // once the reply is in.
    const Result<std::string> reply = co_await std::move(sending);
    notice.set(exports::prompted_notice(target, reply, notes_suffix));
    if (reply) show_left_out(dialog, "Wing " + target, "Sent to " + target + ".", notes_suffix);
}

void show_left_out(const std::optional<state::DialogState>& dialog, std::string title,
                   std::string_view done, std::string_view notes_suffix) {
    if (!dialog || notes_suffix.empty()) return;
    std::string text = std::string(done) + "\n\nLeft out of the strip:\n";
    constexpr std::string_view kSeparator = ", ";
    std::string_view rest = notes_suffix;
    // Each round cuts one note and leaves `rest` starting at the next separator, which is what the
    // loop condition tests. For ", a, b" the first round writes "- a" and leaves ", b"; the second
    // finds no further separator, writes "- b" and empties `rest`, which ends the loop.
    while (rest.starts_with(kSeparator)) {
        rest.remove_prefix(kSeparator.size());
        const std::size_t end = rest.find(kSeparator);
        text += "- " + std::string(rest.substr(0, end)) + "\n";
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    state::show_notice(*dialog, std::move(title), text);
}

}  // namespace kv::ui::panels
