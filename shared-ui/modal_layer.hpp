#pragma once
// A layer over the whole window that holds the keyboard while it is drawn on top (a message
// dialog, a name prompt, an alert). The page's key listener gives the top layer every key that
// comes from under it (window_listeners.hpp); the layer takes the focus when it opens on top (on
// the control inside it marked "data-default-focus", when it has one: a dialog's default answer),
// and when it closes gives the focus back to the element that had it, so a field that a dialog
// covered has its focus again, with what was typed in it, once the dialog is answered.
//
//   const std::string& id = use_modal_layer();   // on every render of the component
//   card.child(el("div").attr("id", modal_title_id(id)).child(text("Quit")));
//   return modal_layer(el("div").attr("class", "alert-background").child(card), id,
//                      {.role = ModalRole::AlertDialog, .described = true});
//
// A dialog layer is read as one: its role, `aria-modal`, named by the element with
// `modal_title_id(id)` and described by the one with `modal_text_id(id)`; while it is on top the
// page makes the window beside it inert (out of the Tab order and the accessibility tree).
//
// The component that calls the hook is the layer's lifetime: it should be mounted with the layer
// and leave the tree with it. Interface thread only; the id counter is atomic.
#include <cstdint>
#include <string>
#include <string_view>

#include "dravik/dravik.hpp"

namespace kv::shared_ui {

enum class ModalRole : std::uint8_t {
    None,         // a layer that says what it is itself (a list, a menu)
    Dialog,       // a form to fill (a name prompt)
    AlertDialog,  // a question or a warning that needs its answer
};

struct ModalLabels {
    ModalRole role = ModalRole::None;
    // The layer has a text beside its title, under `modal_text_id`.
    bool described = false;
};

// The ids of a layer's title and text, for its labels.
std::string modal_title_id(std::string_view layer);
std::string modal_text_id(std::string_view layer);

// The hook: the layer's page id, made on the first render. When the component leaves the tree
// the focus goes back (the give-back script).
const std::string& use_modal_layer();

// `layer` marked as the modal layer of that id: the id, "data-modal", focusable by script
// ("tabindex" -1), its role and labels, and the take-focus script once it is on the page.
dravik::Node modal_layer(dravik::Node layer, const std::string& id, ModalLabels labels = {});

// Runs the take-focus script again, for a layer whose default control has just become enabled:
// the focus moves there from where the layer itself had put it.
void retake_focus(const std::string& id);

// The page scripts: the layer takes the focus (when it is the top one), or gives it back.
std::string take_focus_script(std::string_view id);
std::string give_focus_back_script(std::string_view id);

}  // namespace kv::shared_ui
