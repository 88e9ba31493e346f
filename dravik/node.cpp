#include "dravik/node.hpp"

#include <algorithm>

#include "dravik/detail/page_rules.hpp"
#include "dravik/runtime.hpp"

namespace dravik {

namespace {
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if ((s[i] | 0x20) != prefix[i]) return false;
    return true;
}

// The page never runs a script that a render writes: a script element, an inline handler
// attribute, a frame's document, a javascript: URL (also one an animation sets), a frame's data:
// document or a meta refresh is a fault of the component that asks for it.
// `name` empty: `what` says it all.
void refuse_script(std::string_view what, std::string_view name) {
    std::string component = detail::rendering_component_name();
    fail((component.empty() ? std::string("a node") : "component '" + component + "'") +
         " asked for the " + std::string(what) +
         (name.empty() ? "" : " '" + std::string(name) + "'") +
         "; the page runs no scripts from renders (use a listener)");
}

// A flag attribute is checked as an empty value.
void check_attribute(Name tag, Name name, std::string_view value) {
    if (starts_with_nocase(name.view(), "on")) refuse_script("handler attribute", name.view());
    if (detail::is_srcdoc(name.view())) refuse_script("attribute", name.view());
    if (detail::takes_url(name.view()) && detail::is_javascript_url(value))
        refuse_script("javascript: URL in the attribute", name.view());
    const auto why = detail::element_attribute_refusal(tag.view(), name.view(), value);
    if (!why.empty())
        refuse_script("attribute '" + std::string(name.view()) + "' of <" +
                          std::string(tag.view()) + ">: " + std::string(why),
                      {});
}

Attribute* find(std::vector<Attribute>& attrs, Name name) {
    for (auto& a : attrs)
        if (a.name == name) return &a;
    return nullptr;
}

bool volatile_by_default(Name name) {
    return name == std::string_view("value") || name == std::string_view("checked") ||
           name == std::string_view("selected");
}

void set_attr(std::vector<Attribute>& attrs, Attribute a) {
    if (Attribute* existing = find(attrs, a.name))
        *existing = std::move(a);
    else
        attrs.push_back(std::move(a));
}
}  // namespace

Node& Node::attr(Name name, std::string value) & {
    check_attribute(tag_, name, value);
    set_attr(attrs_, {name, Attribute::Kind::Text, volatile_by_default(name), std::move(value)});
    return *this;
}

Node& Node::attr(Name name, bool flag) & {
    check_attribute(tag_, name, {});
    set_attr(attrs_, {name,
                      flag ? Attribute::Kind::Flag : Attribute::Kind::Absent,
                      volatile_by_default(name),
                      {}});
    return *this;
}

Node& Node::attr(Name name, std::optional<std::string> value) & {
    if (value) return attr(name, std::move(*value));
    set_attr(attrs_, {name, Attribute::Kind::Absent, volatile_by_default(name), {}});
    return *this;
}

Node& Node::volatile_attr(Name name, std::string value) & {
    check_attribute(tag_, name, value);
    set_attr(attrs_, {name, Attribute::Kind::Text, true, std::move(value)});
    return *this;
}

void Node::lowercase_attribute_names() {
    if (kind_ != Kind::Element || ns_ != Namespace::Html) return;
    auto has_upper = [](Name name) {
        for (char c : name.view())
            if (c >= 'A' && c <= 'Z') return true;
        return false;
    };
    if (std::none_of(attrs_.begin(), attrs_.end(),
                     [&](const Attribute& a) { return has_upper(a.name); }))
        return;
    std::vector<Attribute> lowered;
    lowered.reserve(attrs_.size());
    for (auto& a : attrs_) {
        if (has_upper(a.name)) {
            std::string name(a.name.view());
            for (char& c : name)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            a.name = Name::intern(name);
            a.is_volatile = a.is_volatile || volatile_by_default(a.name);
        }
        set_attr(lowered, std::move(a));
    }
    attrs_ = std::move(lowered);
}

void Node::add_listener(Name event, ListenerFn fn) {
    listeners_.push_back({event, std::make_shared<const ListenerFn>(std::move(fn))});
}

void Node::adopt_namespace(Namespace ns) {
    if (kind_ == Kind::Fragment) {
        for (auto& c : children_)
            c.adopt_namespace(ns);
        return;
    }
    // A component passes it on to what it renders.
    if (kind_ == Kind::Component) {
        ns_ = ns;
        return;
    }
    if (kind_ != Kind::Element || ns_ == ns) return;
    ns_ = ns;
    if (tag_ == std::string_view("foreignObject")) return;
    for (auto& c : children_)
        c.adopt_namespace(ns);
}

Node& Node::child(Node node) & {
    if (node.kind_ == Kind::Fragment) {
        for (auto& c : node.children_)
            child(std::move(c));
        return *this;
    }
    if (ns_ == Namespace::Svg && tag_ != std::string_view("foreignObject"))
        node.adopt_namespace(Namespace::Svg);
    children_.push_back(std::move(node));
    return *this;
}

Node& Node::children(std::vector<Node> nodes) & {
    children_.reserve(children_.size() + nodes.size());
    for (auto& n : nodes)
        child(std::move(n));
    return *this;
}

Node& Node::key(std::string k) & {
    key_ = std::move(k);
    has_key_ = true;
    return *this;
}

Node el(Name tag) {
    if (detail::is_script_tag(tag.view())) refuse_script("element", tag.view());
    Node n;
    n.kind_ = Node::Kind::Element;
    n.tag_ = tag;
    return n;
}

Node svg(Name tag) {
    Node n = el(tag);
    n.ns_ = Namespace::Svg;
    return n;
}

Node text(std::string content) {
    Node n;
    n.kind_ = Node::Kind::Text;
    n.text_ = std::move(content);
    return n;
}

Node placeholder() {
    return Node();
}

Node fragment(std::vector<Node> nodes) {
    Node n;
    n.kind_ = Node::Kind::Fragment;
    for (auto& c : nodes) {
        if (c.kind_ == Node::Kind::Fragment) {
            for (auto& cc : c.children_)
                n.children_.push_back(std::move(cc));
        } else {
            n.children_.push_back(std::move(c));
        }
    }
    if (n.children_.size() == 1 && !n.has_key_) return std::move(n.children_.front());
    return n;
}

Node component_node(std::shared_ptr<ComponentBox> box) {
    Node n;
    n.kind_ = Node::Kind::Component;
    n.component_ = std::move(box);
    return n;
}

}  // namespace dravik
