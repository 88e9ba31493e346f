#pragma once
// Which listeners a page event runs. The page names the target by element id; the listeners
// live on the virtual nodes of the components that rendered the target and its ancestors.
#include <memory>
#include <string_view>
#include <vector>

#include "dravik/base.hpp"
#include "dravik/node.hpp"

namespace dravik {

class VirtualDom;

namespace detail {

class ElementTable;

struct ListenerCall {
    ScopeId scope;  // the component whose render put the listener there
    std::shared_ptr<const ListenerFn> handler;
};

// The listeners of `name` for an event on the element `target`, in the order they run: every
// matching listener of the target and, when the event bubbles, those of each ancestor after
// it, innermost first, across component boundaries. Empty when `target` names no live element.
std::vector<ListenerCall> route_event(const VirtualDom& dom, const ElementTable& elements,
                                      std::string_view name, ElementId target, bool bubbling);

}  // namespace detail
}  // namespace dravik
