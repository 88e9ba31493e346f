#pragma once
// A page element handed to a "mounted" listener: measured and acted on by scripts of the page's
// bridge, run in order with the edits, so the element the listener saw exists by then. Each
// operation sends its script during the call; the task only waits for the answer. Main thread.
#include <memory>
#include <string>

#include "desktop-shell/desktop.hpp"
#include "dravik/events.hpp"

namespace kv::shell {

class ElementHandle final : public dravik::MountedElement {
  public:
    ElementHandle(dravik::ElementId id, std::weak_ptr<DesktopService> service)
        : id_(id), service_(std::move(service)) {}

    dravik::ElementId id() const override { return id_; }
    dravik::Task<dravik::MountedResult<dravik::ScrollOffset>> scroll_offset() override;
    dravik::Task<dravik::MountedResult<dravik::SizePair>> scroll_size() override;
    dravik::Task<dravik::MountedResult<dravik::Rect>> client_rect() override;
    dravik::Task<dravik::MountedResult<kv::Unit>> scroll_to(
        dravik::ScrollToOptions options) override;
    dravik::Task<dravik::MountedResult<kv::Unit>> scroll(double x, double y,
                                                         dravik::ScrollBehavior behavior) override;
    dravik::Task<dravik::MountedResult<kv::Unit>> set_focus(bool focus) override;

  private:
    dravik::ElementId id_;
    std::weak_ptr<DesktopService> service_;
};

// A coordinate as the scripts write it: shortest round-trip digits, never an exponent, no
// fraction part for a whole number; inf, -inf and NaN as such.
std::string script_number(double value);

// The script of each operation, for the element `id`.
std::string scroll_to_script(dravik::ElementId id, const dravik::ScrollToOptions& options);
std::string scroll_script(dravik::ElementId id, double x, double y,
                          dravik::ScrollBehavior behavior);

}  // namespace kv::shell
