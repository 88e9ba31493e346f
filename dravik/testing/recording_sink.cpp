#include "dravik/testing/recording_sink.hpp"

namespace dravik::test {

dravik::Node RecordedTree::plain(ElementId id, bool listeners) const {
    const Node& n = nodes.at(id);
    switch (n.kind) {
        case Node::Kind::Text:
            return dravik::text(n.text);
        case Node::Kind::Placeholder:
            return dravik::placeholder();
        case Node::Kind::Element:
            break;
    }
    dravik::Node e =
        n.ns == Namespace::Svg ? dravik::svg(Name::intern(n.tag)) : dravik::el(Name::intern(n.tag));
    for (const auto& [name, value] : n.attrs)
        e.attr(Name::intern(name), value);
    if (listeners) {
        for (const std::string& event : n.listeners)
            e.on(Name::intern(event), [] {});
    }
    for (ElementId child : n.children)
        e.child(plain(child, listeners));
    return e;
}

dravik::Node RecordedTree::plain_fragment(bool listeners) const {
    std::vector<dravik::Node> out;
    for (ElementId id : top)
        out.push_back(plain(id, listeners));
    return dravik::fragment(std::move(out));
}

void RecordingSink::create_element(ElementId id, std::string_view tag, Namespace ns) {
    tree.nodes[id] = {RecordedTree::Node::Kind::Element, std::string(tag), ns, {}, {}, {}, {}};
}

void RecordingSink::create_text(ElementId id, std::string_view text) {
    tree.nodes[id] = {RecordedTree::Node::Kind::Text, {}, {}, std::string(text), {}, {}, {}};
}

void RecordingSink::create_placeholder(ElementId id) {
    tree.nodes[id] = {RecordedTree::Node::Kind::Placeholder, {}, {}, {}, {}, {}, {}};
}

void RecordingSink::set_attribute(ElementId id, std::string_view name, std::string_view value) {
    tree.nodes[id].attrs.emplace_back(name, value);
}

void RecordingSink::set_text(ElementId id, std::string_view text) {
    tree.nodes[id].text = text;
}

void RecordingSink::append_children(ElementId parent, std::span<const ElementId> ids) {
    auto& into = parent == kRootElement ? tree.top : tree.nodes[parent].children;
    into.insert(into.end(), ids.begin(), ids.end());
}

void RecordingSink::add_listener(ElementId id, std::string_view event) {
    tree.nodes[id].listeners.emplace_back(event);
}

}  // namespace dravik::test
