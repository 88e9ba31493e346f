#include "dravik/testing/test_dom.hpp"

#include <algorithm>
#include <functional>

#include "dravik/detail/page_rules.hpp"

namespace dravik::test {

namespace {
template <std::size_t N>
bool one_of(std::string_view tag, const std::string_view (&names)[N]) {
    return std::find(std::begin(names), std::end(names), tag) != std::end(names);
}

// HTML elements printed without children or an end tag.
bool is_void(std::string_view tag) {
    static constexpr std::string_view kVoid[] = {
        "area", "base",  "basefont", "bgsound", "br",   "col",   "embed",  "frame", "hr",
        "img",  "input", "keygen",   "link",    "meta", "param", "source", "track", "wbr"};
    return one_of(tag, kVoid);
}

// HTML elements whose text is printed as it is (scripting is on in the page).
bool is_raw_text(std::string_view tag) {
    static constexpr std::string_view kRaw[] = {"style",   "script",   "xmp",       "iframe",
                                                "noembed", "noframes", "plaintext", "noscript"};
    return one_of(tag, kRaw);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The browser's serialisation escapes: & and no-break space everywhere, " in attribute values,
// < and > in both.
void escape(std::string_view s, bool attribute, std::string& out) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '&') {
            out += "&amp;";
        } else if (c == '"' && attribute) {
            out += "&quot;";
        } else if (c == '<' || c == '>') {
            out += c == '<' ? "&lt;" : "&gt;";
        } else if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
            out += "&nbsp;";
            ++i;
        } else {
            out += c;
        }
    }
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    out += s;
    out += '"';
    return out;
}

std::string id_list(std::span<const ElementId> ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(ids[i]);
    }
    return out + "]";
}
}  // namespace

TestDom::TestDom() {
    nodes_[kRootElement].tag = "root";
}

TestDom::TNode& TestDom::node(ElementId id, std::string_view op) {
    auto it = nodes_.find(id);
    if (it == nodes_.end())
        fail("TestDom: " + std::string(op) + " of unknown node " + std::to_string(id));
    return it->second;
}

const TestDom::TNode* TestDom::get(ElementId id) const {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
}

void TestDom::check_new(ElementId id, std::string_view op) const {
    if (id == kRootElement || nodes_.count(id))
        fail("TestDom: " + std::string(op) + " reuses the id " + std::to_string(id));
}

void TestDom::detach(ElementId id) {
    auto& n = node(id, "detach");
    if (!n.parent) return;
    auto& siblings = node(*n.parent, "detach").children;
    siblings.erase(std::find(siblings.begin(), siblings.end(), id));
    n.parent.reset();
}

void TestDom::forget(ElementId id) {
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return;
    auto kids = it->second.children;
    nodes_.erase(it);
    for (ElementId k : kids)
        forget(k);
}

void TestDom::reset() {
    log_.push_back("reset");
    auto kids = nodes_[kRootElement].children;
    for (ElementId k : kids)
        forget(k);
    nodes_.clear();
    nodes_[kRootElement].tag = "root";
}

void TestDom::create_element(ElementId id, std::string_view tag, Namespace ns) {
    log_.push_back("create_element " + std::to_string(id) + " " + std::string(tag) +
                   (ns == Namespace::Svg ? " svg" : ""));
    check_new(id, "create_element");
    if (detail::is_script_tag(tag)) fail("TestDom: a script element is refused");
    TNode n;
    n.kind = Kind::Element;
    // The page's HTML document lowercases HTML names; SVG keeps them (viewBox, foreignObject).
    n.tag = ns == Namespace::Html ? ascii_lower(tag) : std::string(tag);
    n.ns = ns;
    nodes_[id] = std::move(n);
}

void TestDom::create_text(ElementId id, std::string_view text) {
    log_.push_back("create_text " + std::to_string(id) + " " + quoted(text));
    check_new(id, "create_text");
    TNode n;
    n.kind = Kind::Text;
    n.text = std::string(text);
    nodes_[id] = std::move(n);
}

void TestDom::create_placeholder(ElementId id) {
    log_.push_back("create_placeholder " + std::to_string(id));
    check_new(id, "create_placeholder");
    TNode n;
    n.kind = Kind::Placeholder;
    nodes_[id] = std::move(n);
}

void TestDom::set_attr(TNode& n, std::string name, std::string value) {
    for (auto& [k, v] : n.attrs) {
        if (k == name) {
            v = std::move(value);
            return;
        }
    }
    n.attrs.emplace_back(std::move(name), std::move(value));
}

void TestDom::remove_attr(TNode& n, std::string_view name) {
    std::erase_if(n.attrs, [&](const auto& a) { return a.first == name; });
}

TestDom::TNode& TestDom::element(ElementId id, std::string_view op) {
    auto& n = node(id, op);
    if (n.kind != Kind::Element)
        fail("TestDom: " + std::string(op) + " of node " + std::to_string(id) +
             ", which is not an element");
    return n;
}

// "start_value" is the default value of an HTML input (its value attribute) and means nothing
// elsewhere, as in the page.
void TestDom::set_attribute(ElementId id, std::string_view name, std::string_view value) {
    log_.push_back("set_attribute " + std::to_string(id) + " " + std::string(name) + " " +
                   quoted(value));
    auto& n = element(id, "set_attribute");
    if (ascii_lower(name.substr(0, 2)) == "on")
        fail("TestDom: the handler attribute " + std::string(name) + " is refused");
    if (detail::is_srcdoc(name))
        fail("TestDom: the attribute " + std::string(name) + " is refused");
    if (detail::takes_url(name) && detail::is_javascript_url(value))
        fail("TestDom: a javascript: URL in " + std::string(name) + " is refused");
    if (const auto why = detail::element_attribute_refusal(n.tag, name, value); !why.empty())
        fail("TestDom: the attribute " + std::string(name) + " of <" + n.tag + "> is refused (" +
             std::string(why) + ")");
    if (name == "start_value") {
        if (n.ns == Namespace::Html && n.tag == "input") set_attr(n, "value", std::string(value));
        return;
    }
    set_attr(n, n.ns == Namespace::Html ? ascii_lower(name) : std::string(name),
             std::string(value));
}

void TestDom::remove_attribute(ElementId id, std::string_view name) {
    log_.push_back("remove_attribute " + std::to_string(id) + " " + std::string(name));
    auto& n = element(id, "remove_attribute");
    if (name == "start_value") {
        if (n.ns == Namespace::Html && n.tag == "input") remove_attr(n, "value");
        return;
    }
    remove_attr(n, n.ns == Namespace::Html ? ascii_lower(name) : std::string(name));
}

void TestDom::set_text(ElementId id, std::string_view text) {
    log_.push_back("set_text " + std::to_string(id) + " " + quoted(text));
    auto& n = node(id, "set_text");
    if (n.kind != Kind::Text) fail("TestDom: set_text of a node that is not text");
    n.text = std::string(text);
}

void TestDom::append_children(ElementId parent, std::span<const ElementId> ids) {
    log_.push_back("append " + std::to_string(parent) + " " + id_list(ids));
    if (parent != kRootElement) element(parent, "append");
    check_movable(ids, parent, "append");
    for (ElementId id : ids) {
        node(id, "append");
        detach(id);
        node(parent, "append").children.push_back(id);
        node(id, "append").parent = parent;
    }
}

void TestDom::insert_before(ElementId anchor, std::span<const ElementId> ids) {
    log_.push_back("insert_before " + std::to_string(anchor) + " " + id_list(ids));
    check_placed(anchor, "insert_before");
    check_movable(ids, anchor, "insert_before");
    for (ElementId id : ids) {
        detach(id);
        auto& a = node(anchor, "insert_before");
        if (!a.parent) fail("TestDom: insert_before a detached anchor");
        auto& siblings = node(*a.parent, "insert_before").children;
        siblings.insert(std::find(siblings.begin(), siblings.end(), anchor), id);
        node(id, "insert_before").parent = a.parent;
    }
}

void TestDom::insert_after(ElementId anchor, std::span<const ElementId> ids) {
    log_.push_back("insert_after " + std::to_string(anchor) + " " + id_list(ids));
    check_placed(anchor, "insert_after");
    check_movable(ids, anchor, "insert_after");
    ElementId after = anchor;
    for (ElementId id : ids) {
        detach(id);
        auto& a = node(after, "insert_after");
        if (!a.parent) fail("TestDom: insert_after a detached anchor");
        auto& siblings = node(*a.parent, "insert_after").children;
        siblings.insert(std::find(siblings.begin(), siblings.end(), after) + 1, id);
        node(id, "insert_after").parent = a.parent;
        after = id;
    }
}

void TestDom::replace_with(ElementId old, std::span<const ElementId> ids) {
    if (old == kRootElement) fail("TestDom: replace of the root");
    node(old, "replace");
    auto mark = log_.size();
    if (!ids.empty()) {
        std::vector<ElementId> first{ids.front()};
        insert_before(old, first);
        if (ids.size() > 1) insert_after(ids.front(), ids.subspan(1));
    }
    log_.resize(mark);
    log_.push_back("replace " + std::to_string(old) + " " + id_list(ids));
    detach(old);
    forget(old);
}

void TestDom::remove(ElementId id) {
    log_.push_back("remove " + std::to_string(id));
    if (id == kRootElement) fail("TestDom: remove of the root");
    node(id, "remove");
    detach(id);
    forget(id);
}

void TestDom::add_listener(ElementId id, std::string_view event) {
    log_.push_back("listen " + std::to_string(id) + " " + std::string(event));
    auto& n = node(id, "add_listener");
    if (std::find(n.listeners.begin(), n.listeners.end(), event) == n.listeners.end())
        n.listeners.emplace_back(event);
}

void TestDom::remove_listener(ElementId id, std::string_view event) {
    log_.push_back("unlisten " + std::to_string(id) + " " + std::string(event));
    std::erase(node(id, "remove_listener").listeners, std::string(event));
}

void TestDom::check_placed(ElementId anchor, std::string_view op) const {
    const TNode* a = get(anchor);
    if (!a) fail("TestDom: " + std::string(op) + " of unknown node " + std::to_string(anchor));
    if (anchor == kRootElement || !a->parent)
        fail("TestDom: " + std::string(op) + " beside node " + std::to_string(anchor) +
             ", which is not placed");
}

// Every node is known, none is the root, and none holds the target (a node moved into or
// beside itself or its own descendant).
void TestDom::check_movable(std::span<const ElementId> ids, ElementId target,
                            std::string_view op) const {
    for (ElementId id : ids) {
        if (!get(id))
            fail("TestDom: " + std::string(op) + " of unknown node " + std::to_string(id));
        if (id == kRootElement) fail("TestDom: " + std::string(op) + " moves the root");
        for (std::optional<ElementId> at = target; at; at = get(*at)->parent)
            if (*at == id)
                fail("TestDom: " + std::string(op) + " moves node " + std::to_string(id) +
                     " into or beside itself");
    }
}

void TestDom::print(ElementId id, std::string& out) const {
    const TNode& n = nodes_.at(id);
    switch (n.kind) {
        case Kind::Text: {
            const TNode* parent = n.parent ? get(*n.parent) : nullptr;
            if (parent && parent->ns == Namespace::Html && is_raw_text(parent->tag))
                out += n.text;
            else
                escape(n.text, false, out);
            return;
        }
        case Kind::Placeholder:
            out += "<!--placeholder-->";
            return;
        case Kind::Element:
            break;
    }
    out += '<';
    out += n.tag;
    for (const auto& [k, v] : n.attrs) {
        out += ' ';
        out += k;
        out += "=\"";
        escape(v, true, out);
        out += '"';
    }
    out += '>';
    if (n.ns == Namespace::Html && is_void(n.tag)) return;
    // A template prints its content, a fragment of its own that nodes appended to the element
    // never join.
    if (n.ns == Namespace::Html && n.tag == "template") {
        out += "</template>";
        return;
    }
    for (ElementId c : n.children)
        print(c, out);
    out += "</";
    out += n.tag;
    out += '>';
}

std::string TestDom::html() const {
    std::string out;
    for (ElementId c : nodes_.at(kRootElement).children)
        print(c, out);
    return out;
}

std::string TestDom::html(ElementId id) const {
    std::string out;
    if (get(id)) print(id, out);
    return out;
}

void TestDom::collect_text(ElementId id, std::string& out) const {
    const TNode& n = nodes_.at(id);
    if (n.kind == Kind::Text) out += n.text;
    for (ElementId c : n.children)
        collect_text(c, out);
}

std::string TestDom::text_content(ElementId id) const {
    std::string out;
    if (get(id)) collect_text(id, out);
    return out;
}

bool TestDom::contains(ElementId id) const {
    return get(id) != nullptr;
}

bool TestDom::attached(ElementId id) const {
    const TNode* n = get(id);
    while (n && n->parent) {
        if (*n->parent == kRootElement) return true;
        n = get(*n->parent);
    }
    return false;
}

std::optional<std::string> TestDom::attribute(ElementId id, std::string_view name) const {
    const TNode* n = get(id);
    if (!n) return std::nullopt;
    for (const auto& [k, v] : n->attrs)
        if (k == name) return v;
    return std::nullopt;
}

std::vector<std::string> TestDom::listeners(ElementId id) const {
    const TNode* n = get(id);
    return n ? n->listeners : std::vector<std::string>{};
}

std::vector<ElementId> TestDom::children(ElementId id) const {
    const TNode* n = get(id);
    return n ? n->children : std::vector<ElementId>{};
}

std::optional<ElementId> TestDom::search(
    ElementId from, const std::function<bool(ElementId, const TNode&)>& match) const {
    for (ElementId c : nodes_.at(from).children) {
        if (match(c, nodes_.at(c))) return c;
        if (auto hit = search(c, match)) return hit;
    }
    return std::nullopt;
}

std::optional<ElementId> TestDom::find(std::string_view tag, std::string_view attr,
                                       std::string_view value) const {
    return search(kRootElement, [&](ElementId id, const TNode& n) {
        if (n.kind != Kind::Element || n.tag != tag) return false;
        return attr.empty() ||
               attribute(id, attr) == std::optional<std::string>(std::string(value));
    });
}

std::optional<ElementId> TestDom::find_text(std::string_view tag, std::string_view text) const {
    return search(kRootElement, [&](ElementId id, const TNode& n) {
        return n.kind == Kind::Element && n.tag == tag && text_content(id) == text;
    });
}

}  // namespace dravik::test
