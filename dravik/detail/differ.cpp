#include "dravik/detail/differ.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "dravik/detail/page_rules.hpp"

namespace dravik::detail {

namespace {
// Whether one of the first `before` listeners has this name.
bool has_listener(const Node& n, Name name, std::size_t before) {
    const auto& listeners = n.listeners();
    for (std::size_t i = 0; i < before && i < listeners.size(); ++i)
        if (listeners[i].name == name) return true;
    return false;
}

const Attribute* find_attribute(const Node& n, Name name) {
    for (const auto& a : n.attributes())
        if (a.name == name) return &a;
    return nullptr;
}

bool keyed(const std::vector<Node>& list) {
    for (const auto& n : list)
        if (!n.has_key()) return false;
    return true;
}

std::string_view attribute_value(const Attribute& a) {
    return a.kind == Attribute::Kind::Flag ? std::string_view() : std::string_view(a.text);
}
}  // namespace

void Differ::create(Node& n, ScopeId owner, ElementId parent, std::vector<ElementId>& roots) {
    switch (n.kind()) {
        case Node::Kind::Element: {
            n.set_id(elements_.add_element(owner));
            n.lowercase_attribute_names();
            sink_.create_element(n.id(), n.tag().view(), n.ns());
            write_props(n);
            auto& children = n.child_nodes();
            if (!children.empty()) {
                std::vector<ElementId> kids;
                kids.reserve(children.size());
                for (auto& c : children)
                    create(c, owner, n.id(), kids);
                sink_.append_children(n.id(), kids);
            }
            roots.push_back(n.id());
            break;
        }
        case Node::Kind::Text:
            n.set_id(elements_.add_leaf());
            sink_.create_text(n.id(), n.text());
            roots.push_back(n.id());
            break;
        case Node::Kind::Placeholder:
            n.set_id(elements_.add_leaf());
            sink_.create_placeholder(n.id());
            roots.push_back(n.id());
            break;
        case Node::Kind::Component: {
            ScopeId child = host_.mount(owner, n.component_box(), parent, n.ns());
            n.set_scope(child);
            create(host_.rendered(child), child, parent, roots);
            break;
        }
        case Node::Kind::Fragment:
            for (auto& c : n.child_nodes())
                create(c, owner, parent, roots);
            break;
    }
}

void Differ::recreate(const Node& n, std::vector<ElementId>& roots) {
    switch (n.kind()) {
        case Node::Kind::Element: {
            sink_.create_element(n.id(), n.tag().view(), n.ns());
            write_props(n);
            if (!n.child_nodes().empty()) {
                std::vector<ElementId> kids;
                for (const auto& c : n.child_nodes())
                    recreate(c, kids);
                sink_.append_children(n.id(), kids);
            }
            roots.push_back(n.id());
            break;
        }
        case Node::Kind::Text:
            sink_.create_text(n.id(), n.text());
            roots.push_back(n.id());
            break;
        case Node::Kind::Placeholder:
            sink_.create_placeholder(n.id());
            roots.push_back(n.id());
            break;
        case Node::Kind::Component:
            recreate(host_.rendered(n.scope()), roots);
            break;
        case Node::Kind::Fragment:
            for (const auto& c : n.child_nodes())
                recreate(c, roots);
            break;
    }
}

void Differ::diff(Node& old, Node& neu, ScopeId owner, ElementId parent) {
    if (!same_shape(old, neu)) {
        replace(old, neu, owner, parent);
        return;
    }
    switch (neu.kind()) {
        case Node::Kind::Element:
            neu.set_id(old.id());
            neu.lowercase_attribute_names();
            diff_attributes(old, neu);
            diff_listeners(old, neu);
            diff_children(old.child_nodes(), neu.child_nodes(), owner, neu.id(), true);
            break;
        case Node::Kind::Text:
            neu.set_id(old.id());
            if (old.text() != neu.text()) sink_.set_text(neu.id(), neu.text());
            break;
        case Node::Kind::Placeholder:
            neu.set_id(old.id());
            break;
        case Node::Kind::Component:
            neu.set_scope(old.scope());
            host_.update(neu, parent, sink_);
            break;
        case Node::Kind::Fragment:
            diff_children(old.child_nodes(), neu.child_nodes(), owner, parent, false);
            break;
    }
}

bool Differ::same_shape(const Node& a, const Node& b) {
    if (a.kind() != b.kind() || a.has_key() != b.has_key()) return false;
    if (a.has_key() && a.key_text() != b.key_text()) return false;
    switch (a.kind()) {
        case Node::Kind::Element:
            return a.tag() == b.tag() && a.ns() == b.ns();
        case Node::Kind::Component:
            return a.component()->identity() == b.component()->identity();
        default:
            return true;
    }
}

void Differ::write_props(const Node& n) {
    for (const auto& a : n.attributes()) {
        if (a.kind == Attribute::Kind::Absent) continue;
        sink_.set_attribute(n.id(), a.name.view(), attribute_value(a));
    }
    const auto& listeners = n.listeners();
    for (std::size_t i = 0; i < listeners.size(); ++i)
        if (!has_listener(n, listeners[i].name, i))
            sink_.add_listener(n.id(), listeners[i].name.view());
}

void Differ::diff_attributes(const Node& old, const Node& neu) {
    // On an HTML input "value" and "start_value" both write the value attribute (the default
    // value): whichever of them a fresh render writes last must be written last here too.
    const Attribute* start = nullptr;
    if (neu.ns() == Namespace::Html && ascii_equal_nocase(neu.tag().view(), "input")) {
        start = find_attribute(neu, "start_value");
        if (start && start->kind == Attribute::Kind::Absent) start = nullptr;
    }
    // The value attribute, as last written, is not the default a fresh render leaves there.
    bool default_lost = false;
    // Removals first, then what is set in the render's order: on an input the last of its value
    // and its default stays, as in a fresh render.
    for (const auto& a : old.attributes()) {
        if (a.kind != Attribute::Kind::Absent && !find_attribute(neu, a.name)) {
            sink_.remove_attribute(neu.id(), a.name.view());
            default_lost = default_lost || (start && a.name == std::string_view("value"));
        }
    }
    for (const auto& a : neu.attributes()) {
        if (a.kind != Attribute::Kind::Absent) continue;
        const Attribute* before = find_attribute(old, a.name);
        bool was = before && before->kind != Attribute::Kind::Absent;
        const bool is_value = start && a.name == std::string_view("value");
        // A volatile value rendered false or absent is removed too: the user may have set it.
        // Not an input's value that has a default: the field shows the default until the user
        // edits it, and the removal would take the default along.
        if (was || (a.is_volatile && !is_value)) {
            sink_.remove_attribute(neu.id(), a.name.view());
            default_lost = default_lost || is_value;
        }
    }
    bool start_passed = false;
    for (const auto& a : neu.attributes()) {
        if (a.kind == Attribute::Kind::Absent) continue;
        const Attribute* before = find_attribute(old, a.name);
        bool changed = !before || before->kind != a.kind || before->text != a.text;
        if (&a == start) {
            start_passed = true;
            changed = changed || default_lost;
            default_lost = false;
        }
        if (changed || a.is_volatile) {
            sink_.set_attribute(neu.id(), a.name.view(), attribute_value(a));
            if (start && a.name == std::string_view("value")) default_lost = !start_passed;
        }
    }
    if (default_lost) sink_.set_attribute(neu.id(), start->name.view(), attribute_value(*start));
}

void Differ::diff_listeners(const Node& old, const Node& neu) {
    const auto size_new = neu.listeners().size();
    const auto size_old = old.listeners().size();
    for (std::size_t i = 0; i < size_new; ++i) {
        Name name = neu.listeners()[i].name;
        if (!has_listener(neu, name, i) && !has_listener(old, name, size_old))
            sink_.add_listener(neu.id(), name.view());
    }
    for (std::size_t i = 0; i < size_old; ++i) {
        Name name = old.listeners()[i].name;
        if (!has_listener(old, name, i) && !has_listener(neu, name, size_new))
            sink_.remove_listener(neu.id(), name.view());
    }
}

void Differ::replace(Node& old, Node& neu, ScopeId owner, ElementId parent) {
    std::vector<ElementId> old_roots;
    roots_of(old, old_roots);
    std::vector<ElementId> new_roots;
    create(neu, owner, parent, new_roots);
    sink_.replace_with(old_roots.front(), new_roots);
    for (std::size_t i = 1; i < old_roots.size(); ++i)
        sink_.remove(old_roots[i]);
    forget(old);
}

void Differ::remove(Node& n) {
    std::vector<ElementId> roots;
    roots_of(n, roots);
    for (ElementId id : roots)
        sink_.remove(id);
    forget(n);
}

void Differ::forget(Node& n) {
    switch (n.kind()) {
        case Node::Kind::Element:
            elements_.forget(n.id());
            for (auto& c : n.child_nodes())
                forget(c);
            break;
        case Node::Kind::Component:
            host_.unmount(n.scope());
            break;
        case Node::Kind::Fragment:
            for (auto& c : n.child_nodes())
                forget(c);
            break;
        default:
            break;
    }
}

void Differ::roots_of(const Node& n, std::vector<ElementId>& out) const {
    switch (n.kind()) {
        case Node::Kind::Component:
            roots_of(host_.rendered(n.scope()), out);
            break;
        case Node::Kind::Fragment:
            for (const auto& c : n.child_nodes())
                roots_of(c, out);
            break;
        default:
            out.push_back(n.id());
    }
}

ElementId Differ::edge_root(const Node& n, bool last) const {
    switch (n.kind()) {
        case Node::Kind::Component:
            return edge_root(host_.rendered(n.scope()), last);
        case Node::Kind::Fragment:
            return edge_root(last ? n.child_nodes().back() : n.child_nodes().front(), last);
        default:
            return n.id();
    }
}

void Differ::diff_children(std::vector<Node>& old_list, std::vector<Node>& new_list, ScopeId owner,
                           ElementId parent, bool element_list) {
    if (old_list.empty() && new_list.empty()) return;
    if (old_list.empty()) {
        std::vector<ElementId> kids;
        for (auto& c : new_list)
            create(c, owner, parent, kids);
        sink_.append_children(parent, kids);
        return;
    }
    if (new_list.empty()) {
        for (auto& c : old_list)
            remove(c);
        return;
    }
    if (keyed(old_list) && keyed(new_list) &&
        keyed_diff(old_list, new_list, owner, parent, element_list))
        return;
    std::size_t common = std::min(old_list.size(), new_list.size());
    for (std::size_t i = 0; i < common; ++i)
        diff(old_list[i], new_list[i], owner, parent);
    if (new_list.size() > common) {
        std::vector<ElementId> kids;
        for (std::size_t i = common; i < new_list.size(); ++i)
            create(new_list[i], owner, parent, kids);
        sink_.insert_after(edge_root(new_list[common - 1], true), kids);
    }
    for (std::size_t i = common; i < old_list.size(); ++i)
        remove(old_list[i]);
}

bool Differ::keyed_diff(std::vector<Node>& old_list, std::vector<Node>& new_list, ScopeId owner,
                        ElementId parent, bool element_list) {
    std::unordered_map<std::string_view, std::size_t> old_index;
    old_index.reserve(old_list.size());
    for (std::size_t i = 0; i < old_list.size(); ++i)
        if (!old_index.emplace(old_list[i].key_text(), i).second) return false;
    std::unordered_set<std::string_view> new_keys;
    new_keys.reserve(new_list.size());
    for (const auto& n : new_list)
        if (!new_keys.insert(n.key_text()).second) return false;

    constexpr std::size_t kNone = SIZE_MAX;
    std::vector<std::size_t> source(new_list.size(), kNone);
    std::vector<bool> used(old_list.size(), false);
    for (std::size_t j = 0; j < new_list.size(); ++j) {
        auto it = old_index.find(new_list[j].key_text());
        if (it != old_index.end() && same_shape(old_list[it->second], new_list[j])) {
            source[j] = it->second;
            used[it->second] = true;
        }
    }
    // A fragment places its children beside one of them that stays; with none kept, position
    // matching replaces them all the same.
    if (!element_list && std::find(used.begin(), used.end(), true) == used.end()) return false;
    for (std::size_t i = 0; i < old_list.size(); ++i)
        if (!used[i]) remove(old_list[i]);
    for (std::size_t j = 0; j < new_list.size(); ++j)
        if (source[j] != kNone) diff(old_list[source[j]], new_list[j], owner, parent);

    // Children on the longest run that kept its order stay; the others move.
    std::vector<bool> stays(new_list.size(), false);
    {
        std::vector<std::size_t> tails;  // positions in new_list
        std::vector<std::size_t> prev(new_list.size(), kNone);
        for (std::size_t j = 0; j < new_list.size(); ++j) {
            if (source[j] == kNone) continue;
            auto pos =
                std::lower_bound(tails.begin(), tails.end(), source[j],
                                 [&](std::size_t t, std::size_t v) { return source[t] < v; });
            if (pos != tails.begin()) prev[j] = *(pos - 1);
            if (pos == tails.end())
                tails.push_back(j);
            else
                *pos = j;
        }
        for (std::size_t j = tails.empty() ? kNone : tails.back(); j != kNone; j = prev[j])
            stays[j] = true;
    }

    std::vector<std::vector<ElementId>> fresh(new_list.size());
    for (std::size_t j = 0; j < new_list.size(); ++j)
        if (source[j] == kNone) create(new_list[j], owner, parent, fresh[j]);

    std::vector<ElementId> moving;
    auto to_place = [&](std::size_t k) -> std::vector<ElementId>* {
        if (source[k] == kNone) return &fresh[k];
        if (stays[k]) return nullptr;
        moving.clear();
        roots_of(new_list[k], moving);
        return &moving;
    };
    if (!element_list) {
        // Other nodes of the parent may follow the fragment: the children after the last one
        // that stays go after their predecessor, the others before their successor.
        std::size_t last = new_list.size() - 1;
        while (!stays[last])
            --last;
        for (std::size_t k = last + 1; k < new_list.size(); ++k)
            if (auto* nodes = to_place(k))
                sink_.insert_after(edge_root(new_list[k - 1], true), *nodes);
        for (std::size_t k = last; k-- > 0;)
            if (auto* nodes = to_place(k))
                sink_.insert_before(edge_root(new_list[k + 1], false), *nodes);
        return true;
    }

    bool have_anchor = false;
    ElementId anchor = 0;
    for (std::size_t k = new_list.size(); k-- > 0;) {
        if (auto* nodes = to_place(k)) {
            if (have_anchor)
                sink_.insert_before(anchor, *nodes);
            else
                sink_.append_children(parent, *nodes);
        }
        anchor = edge_root(new_list[k], false);
        have_anchor = true;
    }
    return true;
}

}  // namespace dravik::detail
