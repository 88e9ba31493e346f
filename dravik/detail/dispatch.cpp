#include "dravik/detail/dispatch.hpp"

#include <utility>

#include "dravik/detail/differ.hpp"
#include "dravik/runtime.hpp"

namespace dravik::detail {

std::vector<ListenerCall> route_event(const VirtualDom& dom, const ElementTable& elements,
                                      std::string_view name, ElementId target, bool bubbling) {
    const ScopeId* found = elements.owner(target);
    if (!found) return {};

    // The target and its ancestors, innermost first, each with the scope that rendered it.
    std::vector<std::pair<ScopeId, const Node*>> chain;
    ScopeId scope = *found;
    ElementId current = target;
    for (;;) {
        const auto* s = dom.scope_state(scope);
        if (!s || !s->output) break;
        // Depth-first search that keeps the path to the element; it stays inside this scope.
        std::vector<const Node*> trail;
        auto search = [&](auto&& self, const Node& n) -> bool {
            trail.push_back(&n);
            if (n.kind() == Node::Kind::Element && n.id() == current) return true;
            if (n.kind() == Node::Kind::Element || n.kind() == Node::Kind::Fragment)
                for (const auto& c : n.child_nodes())
                    if (self(self, c)) return true;
            trail.pop_back();
            return false;
        };
        if (!search(search, *s->output)) break;
        for (auto it = trail.rbegin(); it != trail.rend(); ++it)
            if ((*it)->kind() == Node::Kind::Element) chain.emplace_back(scope, *it);
        if (s->host == kRootElement) break;
        const ScopeId* host = elements.owner(s->host);
        if (!host) break;
        current = s->host;
        scope = *host;
    }

    // Without propagation every listener of the target runs once, whatever it does to the
    // flag; with it, the caller ends the walk at the first listener that stops it.
    std::vector<ListenerCall> calls;
    for (const auto& [sc, node] : chain) {
        for (const auto& l : node->listeners())
            if (l.name == name) calls.push_back({sc, l.handler});
        if (!bubbling) break;
    }
    return calls;
}

}  // namespace dravik::detail
