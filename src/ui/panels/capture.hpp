#pragma once
// The capture card of the name prompt: how a snapped measurement gets its source, its position
// and its name. Each of the first two rows picks an existing name from a list or, after its
// "New …" entry, takes a new name typed in; the prompt keeps the names and flags, the rows only
// report changes.
//
// Interface thread only.
#include <optional>
#include <string>
#include <vector>

#include "dravik/dravik.hpp"
#include "ui/state/prompt.hpp"

namespace kv::ui::panels {

// The key of a row's "New …" entry; no name can be this.
inline constexpr std::string_view kNewNameKey = "\x01new";

struct CaptureRowProps {
    std::string value;
    std::vector<std::string> names;
    std::string label;      // "Source", "Position"
    std::string new_label;  // "New source…"
    // A name and whether it is a new one typed in.
    dravik::Callback<std::string, bool> on_change;
    bool is_new = false;
    // The back-to-the-list button's icon (the window's icon set).
    std::optional<dravik::Asset> undo_icon;

    static constexpr auto fields() {
        return dravik::fields(&CaptureRowProps::value, &CaptureRowProps::names,
                              &CaptureRowProps::label, &CaptureRowProps::new_label,
                              &CaptureRowProps::on_change, &CaptureRowProps::is_new,
                              &CaptureRowProps::undo_icon);
    }
};

dravik::Node capture_row(const CaptureRowProps& props);

struct CaptureCardProps {
    state::prompt::Capture capture;
    std::vector<std::string> sources;
    std::vector<std::string> positions;
    std::string text;  // the trace's name as typed so far
    dravik::Callback<state::prompt::Capture> on_capture;
    dravik::Callback<std::string> on_text;
    dravik::Callback<> on_enter;
    dravik::Callback<> on_escape;
    std::optional<dravik::Asset> undo_icon;
};

// Not a component of its own: the prompt renders it in place, so the Name field is the prompt's.
dravik::Node capture_card(const CaptureCardProps& props);

}  // namespace kv::ui::panels
