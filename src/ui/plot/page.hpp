#pragma once
// The plot page script and the road of the plot updates to it. The root calls `use_plot_page`,
// which starts the script in the page at the first render and again whenever the page was made
// anew (a new page generation: the old script died with the old page), and gives the plot update
// loop a `PlotSender` that always speaks to the current script.
//
// The sender keeps one batch in flight: the script acknowledges each batch it applied, and
// batches that come meanwhile merge into the one waiting (each id and attribute keeps its newest
// value; spectrogram rows are all kept, in order). So a page slower than the loop skips frames
// instead of falling further behind, and a page that keeps up gets every batch as it was sent.
//
// Interface thread only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "ui/plot/update.hpp"

namespace kv::ui::plot {

// The page keeps this many spectrogram rows; a waiting batch keeps no more than that.
inline constexpr std::size_t kKeptRows = 512;

// The script with its constants: 20 Hz and 20 kHz at the panels' edges, 2 ms before the direct
// sound, and 40 ms as the end of the impulse-response axis when the plot carries none.
const std::string& plot_page_script();

namespace detail {
struct PlotPage;
}

class PlotSender {
  public:
    explicit PlotSender(std::shared_ptr<detail::PlotPage> page) : page_(std::move(page)) {}

    // Hands the batch to the page now, or merges it into the waiting one while a batch is in
    // flight. A batch the page cannot take is dropped; the first such is logged ("plot update
    // could not be sent: …"), the later ones of the window are not.
    void send(std::span<const PlotUpdate> batch) const;
    // Rises each time the script starts in a new page. The loop keeps the last one it saw; when it
    // differs, the new page has only the skeleton and the loop sends the whole plot again.
    std::uint32_t generation() const;
    // A batch sent and not yet acknowledged.
    bool in_flight() const;

  private:
    std::shared_ptr<detail::PlotPage> page_;
};

// The hook; it reads the host's page generation (`dravik::use_page_generation`), so the root that
// calls it renders again at each new page.
PlotSender use_plot_page();

}  // namespace kv::ui::plot
