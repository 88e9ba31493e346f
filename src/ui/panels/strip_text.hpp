#pragma once
// The strip text listing: every strip of the design as its processor would receive it (reduced
// to the parts ticked for exports, each zone a strip of its own, each band's Q in the strip's own
// convention), for an engineer who types the values in by hand; and the Export card's "Text"
// button that saves it where the user chooses.
//
// The listing is plain text built on any thread; the button and its task run on the interface
// thread.
#include <memory>
#include <string>
#include <vector>

#include "dravik/task.hpp"
#include "project/strip_records.hpp"
#include "ui/panels/exports.hpp"
#include "ui/panels/save_dialog.hpp"

namespace kv::ui::panels {

// One block per chain, in order: per strip one chain per zone (in zone order), or the strip
// itself when it has none. Every line of a block ends with a line feed.
std::vector<std::string> design_summary(const std::vector<project::Source>& strips,
                                        const project::Parts& parts);
// The blocks joined with one line feed between them; empty for no strips.
std::string strips_text(const std::vector<project::Source>& strips, const project::Parts& parts);

// The "Text" press: the listing of the design with the settings' export parts, read now, handed
// to an export_strips_task.
void export_strips(const ExportContext& ctx);

// Asks where to save the text and shows "Exported to {path}" or "Export failed: {error}";
// nothing when the dialog is cancelled.
dravik::Task<void> export_strips_task(std::shared_ptr<SaveFileChooser> chooser, NoticeText notice,
                                      std::string text);

}  // namespace kv::ui::panels
