#include "ui/plot/page.hpp"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "dravik/dravik.hpp"
#include "log/log.hpp"
#include "ui/plot/detail/page_template.hpp"
#include "ui/plot/ids.hpp"
#include "util/utf8.hpp"

namespace kv::ui::plot {

namespace detail {

// Updates waiting for the page, merged.
class WaitingBatch {
  public:
    bool empty() const { return items_.empty(); }
    void add(const PlotUpdate& u) {
        if (u.attr == kRowAttr) {
            items_.push_back(u);
            if (++rows_ > kKeptRows) drop_oldest_row();
            return;
        }
        auto [at, fresh] = where_.try_emplace({u.id, std::string(u.attr)}, items_.size());
        if (fresh)
            items_.push_back(u);
        else
            items_[at->second].value = u.value;
    }
    std::vector<PlotUpdate> take() {
        where_.clear();
        rows_ = 0;
        return std::exchange(items_, {});
    }

  private:
    // Older rows would scroll off the canvas anyway; the picture ends the same.
    void drop_oldest_row() {
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (items_[i].attr != kRowAttr) continue;
            items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
            for (auto& [key, index] : where_)
                if (index > i) --index;
            --rows_;
            return;
        }
    }
    std::vector<PlotUpdate> items_;
    std::map<std::pair<std::string, std::string>, std::size_t> where_;
    std::size_t rows_ = 0;
};

struct PlotPage {
    std::optional<dravik::Eval> script;  // the evaluation in the current page
    std::uint32_t page_generation = 0;   // the shell's, at which the script started
    std::uint32_t generation = 0;        // the starts so far
    std::uint64_t sent = 0;              // batches handed to this script
    std::uint64_t acknowledged = 0;
    WaitingBatch waiting;
    dravik::TaskHandle reader;
    // A page that has gone fails every batch until the new one starts: said once per window.
    bool complained = false;
};

}  // namespace detail

namespace {

using detail::PlotPage;

spdlog::logger& plot_log() {
    return log::log_target("Karvelt::ui::plot");
}

std::string fill(std::string text, std::string_view name, std::string_view value) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at))
        text.replace(at, name.size(), value);
    return text;
}

dravik::Json json_text(std::string_view s) {
    return utf8::valid(s) ? dravik::Json(std::string(s)) : dravik::Json(utf8::lossy(s));
}

void hand_over(PlotPage& page, std::span<const PlotUpdate> batch) {
    auto items = dravik::Json::array();
    for (const auto& u : batch)
        items.push_back(
            dravik::Json::array({json_text(u.id), json_text(u.attr), json_text(u.value)}));
    auto sent = page.script->send(items);
    if (!sent) {
        if (!page.complained)
            plot_log().error("plot update could not be sent: {}", sent.error().text);
        page.complained = true;
        return;
    }
    ++page.sent;
}

// The script answers each batch it applied with the count applied so far. Ends with the page.
dravik::Task<void> read_acknowledgements(std::shared_ptr<PlotPage> page, dravik::Eval script) {
    for (;;) {
        auto answer = co_await script.recv();
        if (!answer) co_return;
        // A number, however the page wrote it; anything else is no answer.
        if (!answer->is_number()) continue;
        const double count = answer->get<double>();
        if (!(count >= 0.0) || count > 1e15) continue;
        page->acknowledged = std::max(page->acknowledged, static_cast<std::uint64_t>(count));
        if (page->acknowledged >= page->sent && !page->waiting.empty()) {
            const auto batch = page->waiting.take();
            hand_over(*page, batch);
        }
    }
}

void start(const std::shared_ptr<PlotPage>& page, std::uint32_t page_generation) {
    page->reader.cancel();
    page->script = dravik::eval(plot_page_script());
    page->page_generation = page_generation;
    ++page->generation;
    page->sent = 0;
    page->acknowledged = 0;
    page->waiting.take();  // meant for the old page
    page->reader = dravik::spawn(read_acknowledgements(page, *page->script));
}

}  // namespace

const std::string& plot_page_script() {
    static const std::string script = [] {
        std::string s(detail::page_template());
        s = fill(std::move(s), "__MIN__", "20");
        s = fill(std::move(s), "__MAX__", "20000");
        s = fill(std::move(s), "__PRE__", "2");
        return fill(std::move(s), "__IR_MS__", "40");
    }();
    return script;
}

void PlotSender::send(std::span<const PlotUpdate> batch) const {
    if (!page_->script) return;
    if (page_->sent > page_->acknowledged) {
        for (const auto& u : batch)
            page_->waiting.add(u);
        return;
    }
    hand_over(*page_, batch);
}

std::uint32_t PlotSender::generation() const {
    return page_->generation;
}

bool PlotSender::in_flight() const {
    return page_->sent > page_->acknowledged;
}

PlotSender use_plot_page() {
    const std::uint32_t page_generation = dravik::use_page_generation();
    auto& page =
        dravik::use_hook<std::shared_ptr<PlotPage>>([] { return std::make_shared<PlotPage>(); });
    if (!page->script || page->page_generation != page_generation) start(page, page_generation);
    return PlotSender(page);
}

}  // namespace kv::ui::plot
