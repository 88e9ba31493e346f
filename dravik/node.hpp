#pragma once
// The virtual tree. A render builds a fresh tree of plain nodes; the framework diffs it against
// the previous one and writes the difference to the page.
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "dravik/base.hpp"
#include "dravik/events.hpp"

namespace dravik {

enum class Namespace : std::uint8_t { Html, Svg };

struct Attribute {
    // Absent removes the attribute; Flag sets it with an empty value (a boolean attribute).
    enum class Kind : std::uint8_t { Text, Flag, Absent };
    Name name;
    Kind kind = Kind::Text;
    // Volatile attributes are written on every render even when unchanged, so a page value
    // that the user moved (an input's value) goes back to the rendered one.
    bool is_volatile = false;
    std::string text;
};

using ListenerFn = std::function<void(Event&)>;

struct Listener {
    Name name;  // the event name, without "on"
    std::shared_ptr<const ListenerFn> handler;
};

class Node;

// A component placed in the tree: its render function and its property record. The framework
// keeps the record of a mounted component and brings it up to date from each new one.
class ComponentBox {
  public:
    virtual ~ComponentBox() = default;
    // The render function; two component nodes are the same component when these match.
    virtual const void* identity() const = 0;
    virtual Node render() const = 0;
    // Compares the held record (this) with a fresh one of the same component, re-points the
    // held callbacks at the fresh handlers and, when unequal, takes the fresh values. True when
    // equal, that is when the component need not render again.
    virtual bool update_from(const ComponentBox& fresh) = 0;
    std::string_view name;
};

class Node {
  public:
    enum class Kind : std::uint8_t { Element, Text, Placeholder, Component, Fragment };

    Node() = default;

    // Attributes. A text attribute, a boolean one (false means absent), or an optional text
    // (none means absent).
    Node& attr(Name name, std::string value) &;
    Node&& attr(Name name, std::string value) && { return std::move(attr(name, std::move(value))); }
    Node& attr(Name name, const char* value) & { return attr(name, std::string(value)); }
    Node&& attr(Name name, const char* value) && {
        return std::move(attr(name, std::string(value)));
    }
    Node& attr(Name name, bool flag) &;
    Node&& attr(Name name, bool flag) && { return std::move(attr(name, flag)); }
    Node& attr(Name name, std::optional<std::string> value) &;
    Node&& attr(Name name, std::optional<std::string> value) && {
        return std::move(attr(name, std::move(value)));
    }
    Node& volatile_attr(Name name, std::string value) &;
    Node&& volatile_attr(Name name, std::string value) && {
        return std::move(volatile_attr(name, std::move(value)));
    }

    // A listener for a page event name ("click", "input", "mounted" ...).
    template <class F>
    Node& on(Name event, F&& handler) & {
        if constexpr (std::is_invocable_v<F&, Event&>) {
            add_listener(event, ListenerFn(std::forward<F>(handler)));
        } else {
            add_listener(event,
                         ListenerFn([h = std::forward<F>(handler)](Event&) mutable { h(); }));
        }
        return *this;
    }
    template <class F>
    Node&& on(Name event, F&& handler) && {
        return std::move(on(event, std::forward<F>(handler)));
    }

    Node& child(Node node) &;
    Node&& child(Node node) && { return std::move(child(std::move(node))); }
    Node& children(std::vector<Node> nodes) &;
    Node&& children(std::vector<Node> nodes) && { return std::move(children(std::move(nodes))); }

    // Children of an element are matched by key when every old and new child has one.
    Node& key(std::string k) &;
    Node&& key(std::string k) && { return std::move(key(std::move(k))); }

    Kind kind() const { return kind_; }
    Name tag() const { return tag_; }
    Namespace ns() const { return ns_; }
    const std::string& text() const { return text_; }
    bool has_key() const { return has_key_; }
    const std::string& key_text() const { return key_; }
    const std::vector<Attribute>& attributes() const { return attrs_; }
    const std::vector<Listener>& listeners() const { return listeners_; }
    const std::vector<Node>& child_nodes() const { return children_; }
    const ComponentBox* component() const { return component_.get(); }
    // The page id of a mounted element, text or placeholder; 0 before it is mounted.
    ElementId id() const { return id_; }

    // ---- Mounting. The framework records here where a rendered tree stands; components build
    // nodes and never call these.
    std::vector<Node>& child_nodes() { return children_; }
    // Once the namespace is final: an HTML element's attribute names in lower case, as the page
    // keeps them, so names that differ only in case are one attribute (the last given wins).
    // SVG names keep their case.
    void lowercase_attribute_names();
    void set_id(ElementId id) { id_ = id; }
    // The instance of a mounted component node.
    ScopeId scope() const { return scope_; }
    void set_scope(ScopeId scope) { scope_ = scope; }
    // A component node's record; a mounted instance keeps its own and puts it back here.
    const std::shared_ptr<ComponentBox>& component_box() const { return component_; }
    void set_component_box(std::shared_ptr<ComponentBox> box) { component_ = std::move(box); }
    // Places the node in the namespace: an element's children follow it (up to a
    // foreignObject), a component passes it on to what it renders.
    void adopt_namespace(Namespace ns);

  private:
    friend Node el(Name tag);
    friend Node svg(Name tag);
    friend Node text(std::string content);
    friend Node placeholder();
    friend Node fragment(std::vector<Node> nodes);
    friend Node component_node(std::shared_ptr<ComponentBox> box);

    void add_listener(Name event, ListenerFn fn);

    Kind kind_ = Kind::Placeholder;
    Namespace ns_ = Namespace::Html;
    bool has_key_ = false;
    Name tag_ = "";
    ElementId id_ = 0;
    ScopeId scope_;
    std::string key_;
    std::string text_;
    std::vector<Attribute> attrs_;
    std::vector<Listener> listeners_;
    std::vector<Node> children_;
    std::shared_ptr<ComponentBox> component_;
};

// An HTML element; children of an SVG element built with `svg` take the SVG namespace.
Node el(Name tag);
Node svg(Name tag);
Node text(std::string content);
// The empty node: a comment in the page that holds a place.
Node placeholder();
// Several nodes where one is expected; flattened into an element's children.
Node fragment(std::vector<Node> nodes);
Node component_node(std::shared_ptr<ComponentBox> box);

// ---- Property records

// A record lists its fields for comparison with
//   static constexpr auto fields() { return dravik::fields(&P::a, &P::b); }
// Texts and numbers compare by value (NaN equals nothing), callbacks, signals and assets by
// identity. A record without `fields` compares with its operator== when it has one, and
// otherwise always renders again.
template <class... M>
struct FieldList {
    std::tuple<M...> members;
};
template <class... M>
constexpr FieldList<M...> fields(M... members) {
    return {std::tuple<M...>(members...)};
}

inline bool prop_same(const std::string& a, const std::string& b) {
    return a == b;
}
template <class T>
requires(std::is_arithmetic_v<T> || std::is_enum_v<T>) bool prop_same(T a, T b) {
    return a == b;
}
template <class T>
bool prop_same(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || prop_same(*a, *b);
}
// A child node is the same only when it is the same rendered node, which a new record never
// holds.
inline bool prop_same(const Node&, const Node&) {
    return false;
}
template <class T>
bool prop_same(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!prop_same(a[i], b[i])) return false;
    return true;
}

// Callbacks override these two: they keep their identity and take the fresh handler.
template <class T>
void prop_repoint(T&, const T&) {}
template <class T>
void prop_assign(T& held, const T& fresh) {
    held = fresh;
}

template <class P>
bool update_props(P& held, const P& fresh) {
    if constexpr (requires { P::fields(); }) {
        bool equal = true;
        constexpr auto list = P::fields();
        std::apply([&](auto... m) { ((equal = prop_same(held.*m, fresh.*m) && equal), ...); },
                   list.members);
        std::apply([&](auto... m) { (prop_repoint(held.*m, fresh.*m), ...); }, list.members);
        if (!equal)
            std::apply([&](auto... m) { (prop_assign(held.*m, fresh.*m), ...); }, list.members);
        return equal;
    } else if constexpr (std::equality_comparable<P>) {
        if (held == fresh) return true;
        held = fresh;
        return false;
    } else {
        held = fresh;
        return false;
    }
}

namespace detail {
struct NoProps {
    friend bool operator==(const NoProps&, const NoProps&) { return true; }
};

template <class P>
class PropsComponent final : public ComponentBox {
  public:
    using Render = Node (*)(const P&);
    PropsComponent(Render fn, P props, std::string_view nm) : fn_(fn), props_(std::move(props)) {
        name = nm;
    }
    const void* identity() const override { return reinterpret_cast<const void*>(fn_); }
    Node render() const override { return fn_(props_); }
    bool update_from(const ComponentBox& fresh) override {
        return update_props(props_, static_cast<const PropsComponent&>(fresh).props_);
    }

  private:
    Render fn_;
    P props_;
};

class PlainComponent final : public ComponentBox {
  public:
    using Render = Node (*)();
    PlainComponent(Render fn, std::string_view nm) : fn_(fn) { name = nm; }
    const void* identity() const override { return reinterpret_cast<const void*>(fn_); }
    Node render() const override { return fn_(); }
    bool update_from(const ComponentBox&) override { return true; }

  private:
    Render fn_;
};
}  // namespace detail

// A component with a property record; the name appears in messages about it.
template <class P>
Node component(Node (*render)(const P&), P props, std::string_view name = "component") {
    return component_node(
        std::make_shared<detail::PropsComponent<P>>(render, std::move(props), name));
}
inline Node component(Node (*render)(), std::string_view name = "component") {
    return component_node(std::make_shared<detail::PlainComponent>(render, name));
}

}  // namespace dravik
