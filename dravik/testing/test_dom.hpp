#pragma once
// An in-memory page for tests: applies mutations the way the page interpreter does, refuses
// (stops the test) the edits the page refuses, prints its tree as HTML by the browsers'
// serialisation (as innerHTML would), and keeps a log of the mutations it got.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/mutations.hpp"

namespace dravik::test {

class TestDom final : public MutationSink {
  public:
    TestDom();

    // The markup inside the root element, or of one node.
    std::string html() const;
    std::string html(ElementId id) const;
    std::string text_content(ElementId id) const;
    bool contains(ElementId id) const;
    // Attached to the root (not a detached or forgotten node).
    bool attached(ElementId id) const;
    std::optional<std::string> attribute(ElementId id, std::string_view name) const;
    std::vector<std::string> listeners(ElementId id) const;
    std::vector<ElementId> children(ElementId id) const;
    // The first attached element, in document order, with this tag and (when given) this
    // attribute value.
    std::optional<ElementId> find(std::string_view tag, std::string_view attr = {},
                                  std::string_view value = {}) const;
    // The first attached element with this tag whose text content equals `text`.
    std::optional<ElementId> find_text(std::string_view tag, std::string_view text) const;

    // One line per mutation, e.g. "set_text 7 \"3\"" or "append 0 [1,2]".
    const std::vector<std::string>& log() const { return log_; }
    void clear_log() { log_.clear(); }

    void reset() override;
    void create_element(ElementId id, std::string_view tag, Namespace ns) override;
    void create_text(ElementId id, std::string_view text) override;
    void create_placeholder(ElementId id) override;
    void set_attribute(ElementId id, std::string_view name, std::string_view value) override;
    void remove_attribute(ElementId id, std::string_view name) override;
    void set_text(ElementId id, std::string_view text) override;
    void append_children(ElementId parent, std::span<const ElementId> nodes) override;
    void insert_before(ElementId anchor, std::span<const ElementId> nodes) override;
    void insert_after(ElementId anchor, std::span<const ElementId> nodes) override;
    void replace_with(ElementId old, std::span<const ElementId> nodes) override;
    void remove(ElementId id) override;
    void add_listener(ElementId id, std::string_view event) override;
    void remove_listener(ElementId id, std::string_view event) override;

  private:
    enum class Kind { Element, Text, Placeholder };
    struct TNode {
        Kind kind = Kind::Element;
        std::string tag;
        Namespace ns = Namespace::Html;
        std::string text;
        std::vector<std::pair<std::string, std::string>> attrs;
        std::vector<std::string> listeners;
        std::vector<ElementId> children;
        std::optional<ElementId> parent;
    };
    TNode& node(ElementId id, std::string_view op);
    TNode& element(ElementId id, std::string_view op);
    void check_placed(ElementId anchor, std::string_view op) const;
    void check_movable(std::span<const ElementId> ids, ElementId target, std::string_view op) const;
    const TNode* get(ElementId id) const;
    void detach(ElementId id);
    void forget(ElementId id);
    void set_attr(TNode& n, std::string name, std::string value);
    void remove_attr(TNode& n, std::string_view name);
    void print(ElementId id, std::string& out) const;
    void collect_text(ElementId id, std::string& out) const;
    std::optional<ElementId> search(
        ElementId from, const std::function<bool(ElementId, const TNode&)>& match) const;
    void check_new(ElementId id, std::string_view op) const;

    std::map<ElementId, TNode> nodes_;
    std::vector<std::string> log_;
};

}  // namespace dravik::test
