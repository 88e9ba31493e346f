#pragma once
// The EQ tab's Export card: the text listing of every strip, the Compass file of the selected
// strip, the send of it to a WING console (through the name prompt), which parts of a strip go
// out, the console routes the selected strip remembers, and "Send all" of every route again.
// The exports themselves are the export library's and the tasks of exports.hpp; the card only
// starts them with the window's current values.
//
// Interface thread only.
#include <memory>
#include <string>

#include "dravik/dravik.hpp"
#include "project/strip_records.hpp"
#include "ui/panels/blocking.hpp"
#include "ui/panels/exports.hpp"
#include "ui/panels/save_dialog.hpp"
#include "ui/panels/strip_access.hpp"
#include "ui/state/window_state.hpp"

namespace kv::ui::panels {

// What the card's actions need of the window.
ExportContext export_context(const state::WindowState& s, std::shared_ptr<SaveFileChooser> chooser,
                             ConsoleAccess console);

// "{target} ←{ zone}: {parts}", the parts that are on named in their order ("Zone EQ" and "Air"
// only for a route with a zone).
std::string route_text(const project::Route& route);

// A strip keeps one route per console target: the one with the same target goes, the new one
// comes last.
void remember_route(project::Source& strip, project::Route route);

// The confirmed console prompt: the address and target kept in the settings (and saved), the
// selected strip in its chosen zone planned for the target with the settings' parts; a plan
// error is shown as it is. A valid plan is remembered as a route of the strip and then sent,
// both only while the engine is connected (a route the engine would not keep is never sent). The
// send is the window's task, not the caller's: it outlives the prompt.
void send_strip_to_wing(const ExportContext& ctx, const std::string& target,
                        const std::string& address);

// The card, for the strip `strip` of the selected source (none selected: an empty name).
dravik::Node export_card(const state::WindowState& s, const StripContext& strips,
                         const project::Source& strip, std::shared_ptr<SaveFileChooser> chooser,
                         ConsoleAccess console);

}  // namespace kv::ui::panels
