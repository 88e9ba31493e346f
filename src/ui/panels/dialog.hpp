#pragma once
// The window's modal message dialog as markup: title, body and the kind's buttons over the whole
// window. It holds no state: the root mounts it while its dialog signal holds a kind and passes
// the three actions (the primary one, the alternative answer, cancel).
//
// Interface thread only.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/dravik.hpp"
#include "ui/state/dialog.hpp"

namespace kv::ui::state::dialog {
// Found by the framework's prop comparison (argument-dependent lookup on the kinds).
inline bool prop_same(const DialogKind& a, const DialogKind& b) {
    return a == b;
}
}  // namespace kv::ui::state::dialog

namespace kv::ui::panels {

// The buttons of one kind, left to right; none where the kind has no such button.
struct DialogButtons {
    std::optional<std::string> cancel;       // answers 2
    std::optional<std::string> alternative;  // answers 1
    std::optional<std::string> primary;      // the kind's primary action
    bool danger = false;                     // the primary button's look: danger, else submit
    bool operator==(const DialogButtons&) const = default;
};
DialogButtons dialog_buttons(const state::DialogKind& kind);

// The body's markup as page nodes. Only the markup the dialog texts are made of is taken as
// markup (p, br, ul, li, h1 to h3 and the four entities the escaping writes); anything else in
// the text stays text, so the body can never carry a script or an attribute.
std::vector<dravik::Node> body_nodes(std::string_view html);

struct MessageDialogProps {
    state::DialogKind kind;
    dravik::Callback<> on_primary;
    dravik::Callback<> on_secondary;
    dravik::Callback<> on_cancel;

    static constexpr auto fields() {
        return dravik::fields(&MessageDialogProps::kind, &MessageDialogProps::on_primary,
                              &MessageDialogProps::on_secondary, &MessageDialogProps::on_cancel);
    }
};

dravik::Node message_dialog(const MessageDialogProps& props);

}  // namespace kv::ui::panels
