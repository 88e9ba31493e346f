/*
 * Turns the strips of a design into a plain-text listing and saves it through a file dialog.
 * design_summary has strip::chain_for cut each strip down, once per zone, and hands the reduced
 * chain, with the parts that came back beside it, to block for formatting; strips_text joins the
 * blocks. export_strips finishes the text before it starts the task, so an edit made while the
 * dialog is open does not reach the file.
 */
#include "ui/panels/strip_text.hpp"

#include <utility>

#include "strip/design.hpp"
#include "ui/panels/filter_controls.hpp"
#include "ui/panels/strip_edits.hpp"
#include "ui/panels/text.hpp"
#include "util/number_text.hpp"

namespace kv::ui::panels {

using project::QConv;

namespace {

// The separator goes in front of each item but the first, so none trails and an empty list gives
// an empty string.
std::string joined(const std::vector<std::string>& items, std::string_view between) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += between;
        out += items[i];
    }
    return out;
}

// Text already wider than the column comes back whole: a long value pushes the line out instead of
// losing digits. "80" at width 6 gets four spaces in front.
std::string right(std::string text, std::size_t width) {
    if (text.size() < width) text.insert(0, width - text.size(), ' ');
    return text;
}

std::string_view q_as_label(QConv conv) {
    switch (conv) {
        case QConv::Rbj:
            return "Q (RBJ)";
        case QConv::Wing:
            return "Q (Wing)";
        case QConv::AllenHeath:
            return "Width (A&H)";
        case QConv::Galileo:
            return "B/W (Galileo)";
    }
    // Reached only by a value outside the enumerators. With no default in the switch, a compiler
    // can warn here about a convention that was added but not handled; q_label has a default and
    // would just call it "Q".
    return "Q (RBJ)";
}

// The short label for a band's own line. It must be chosen by the same convention that q_shown
// converts the number to, or label and value disagree.
std::string_view q_label(QConv conv) {
    switch (conv) {
        case QConv::AllenHeath:
            return "Width";
        case QConv::Galileo:
            return "B/W";
        default:
            return "Q";
    }
}

std::string_view band_kind_label(project::BandKind kind) {
    switch (kind) {
        case project::BandKind::LowShelf:
            return "LS";
        case project::BandKind::HighShelf:
            return "HS";
        default:
            return "PK";
    }
}

// An off filter gives no frequency. The slope is printed just for the two kinds tested below, so a
// 24 dB/oct one at 100 Hz ends in "24 dB/oct at 100 Hz" and the other kinds in "at 100 Hz".
std::string filter_text(const project::Filter& f) {
    if (!f.on) return "off";
    const std::string label(filter_short_name(f.kind));
    const std::string at = " at " + num::fixed(f.hz, 0) + " Hz";
    if (f.kind == project::FilterKind::Butterworth || f.kind == project::FilterKind::LinkwitzRiley)
        return label + " " + std::to_string(f.slope_db) + " dB/oct" + at;
    return label + at;
}

// Works on a chain already reduced by chain_for, and `p` decides which pieces get a mention. The
// gain is printed whatever the parts are, so the first line always has content; the second can
// come out empty and is then dropped.
std::string block(const project::Source& c, const project::Parts& p) {
    std::vector<std::string> first{"gain " + num::fixed_signed(c.gain_db, 1) + " dB"};
    if (p.delay) first.push_back("delay " + num::fixed(c.delay_ms, 2) + " ms");
    if (p.polarity) first.push_back(std::string("polarity ") + (c.invert ? "inverted" : "normal"));
    std::vector<std::string> second;
    if (p.hp) second.push_back("HP " + filter_text(c.hp));
    if (p.lp) second.push_back("LP " + filter_text(c.lp));
    if (p.eq) second.push_back("bands as " + std::string(q_as_label(c.q_as)));

    std::string out = shown_name(c.name) + "\n  " + joined(first, ", ") + "\n";
    if (!second.empty()) out += "  " + joined(second, ", ") + "\n";
    // Shaping, the PEQ note and the bands all belong to the EQ part, so without it the block ends
    // here.
    if (!p.eq) return out;
    if (c.shaping.on) {
        const project::ShapingModel model = c.shaping.model;
        std::vector<std::string> gains, knees, slopes;
        // The model decides how many gains and knees count, so just that many are taken from the
        // front of each array.
        for (std::size_t i = 0; i < shaping_gain_count(model); ++i)
            gains.push_back(num::fixed_signed(c.shaping.gain_db[i], 1));
        for (std::size_t i = 0; i < shaping_knee_count(model); ++i)
            knees.push_back(num::fixed(c.shaping.hz[i], 0));
        // std::to_string widens the 8-bit slope to an int, so 24 comes out as "24" and not as a
        // character. The slopes are gathered for either model but printed for Callisto alone.
        for (std::uint8_t s : c.shaping.slope_db)
            slopes.push_back(std::to_string(s));
        const bool callisto = model == project::ShapingModel::Callisto;
        out += std::string("  shaping (") + (callisto ? "Callisto" : "Galileo") + ") " +
               joined(gains, " / ") + " dB, knees " + joined(knees, " / ") + " Hz";
        if (callisto) out += ", slopes " + joined(slopes, " / ") + " dB/oct";
        out += "\n";
    }
    if (!c.peq) out += "  PEQ off\n";
    // A band keeps its position in the strip as its number and off bands are skipped, so with
    // bands 1 and 3 on the listing shows 1 and 3, not 1 and 2.
    for (std::size_t i = 0; i < c.bands.size(); ++i) {
        const project::Band& b = c.bands[i];
        if (!b.on) continue;
        out += "  " + right(std::to_string(i + 1), 2) + "  " +
               std::string(band_kind_label(b.kind)) + "  " + right(num::fixed(b.hz, 0), 6) +
               " Hz  " + num::fixed_signed(b.gain_db, 1) + " dB";
        if (b.kind == project::BandKind::Peak)
            out += "  " + std::string(q_label(c.q_as)) + " " + num::fixed(q_shown(b.q, c.q_as), 2);
        out += "\n";
    }
    return out;
}

}  // namespace

std::vector<std::string> design_summary(const std::vector<project::Source>& strips,
                                        const project::Parts& parts) {
    std::vector<std::string> blocks;
    // A strip with two zones followed by one with none gives three blocks.
    for (const project::Source& strip : strips) {
        if (strip.zones.empty()) {
            auto [chain, p] = strip::chain_for(strip, "", parts);
            blocks.push_back(block(chain, p));
            continue;
        }
        for (const project::Zone& zone : strip.zones) {
            auto [chain, p] = strip::chain_for(strip, zone.position, parts);
            blocks.push_back(block(chain, p));
        }
    }
    return blocks;
}

// Each block already ends in a line feed, so the one put between them shows as an empty line.
std::string strips_text(const std::vector<project::Source>& strips, const project::Parts& parts) {
    return joined(design_summary(strips, parts), "\n");
}

void export_strips(const ExportContext& ctx) {
    std::string text = strips_text(ctx.strips.design.peek(), ctx.settings.peek().wing_parts);
    spawn_at_root(export_strips_task(ctx.chooser, ctx.notice, std::move(text)));
}

// The parameters are taken by value because the coroutine's frame then owns them: export_strips
// has returned long before the user answers the dialog, and references to its locals would dangle.
dravik::Task<void> export_strips_task(std::shared_ptr<SaveFileChooser> chooser, NoticeText notice,
                                      std::string text) {
    SaveRequest request{"Export strips", "karvelt-strips.txt", SaveFilter{"Text", {"txt"}}};
    dravik::Task<SaveOutcome> saving =
        save_file_dialog(std::move(chooser), std::move(request), std::move(text));
    const SaveOutcome outcome = co_await std::move(saving);
    // `saved` and `failed` point into `outcome`, which has to stay alive while they are used. An
    // outcome of neither type leaves the notice untouched.
    if (const auto* saved = std::get_if<save::Saved>(&outcome))
        notice.set("Exported to " + saved->path);
    else if (const auto* failed = std::get_if<save::Failed>(&outcome))
        notice.set("Export failed: " + failed->error);
}

}  // namespace kv::ui::panels
