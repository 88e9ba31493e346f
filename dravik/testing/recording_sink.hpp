#pragma once
// Records a first render as a tree, so a benchmark can build the same tree again as plain
// elements: the floor that a component's own state, effects and memos are measured against.
// Only creations and appends are kept; a first render sends nothing else that shapes the tree.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dravik/mutations.hpp"
#include "dravik/node.hpp"

namespace dravik::test {

struct RecordedTree {
    struct Node {
        enum class Kind { Element, Text, Placeholder } kind = Kind::Element;
        std::string tag;
        Namespace ns = Namespace::Html;
        std::string text;
        std::vector<std::pair<std::string, std::string>> attrs;
        std::vector<std::string> listeners;
        std::vector<ElementId> children;
    };
    std::map<ElementId, Node> nodes;
    std::vector<ElementId> top;

    // The recorded tree as plain elements, with a do-nothing handler per recorded listener
    // when `listeners` is set.
    dravik::Node plain(ElementId id, bool listeners) const;
    dravik::Node plain_fragment(bool listeners) const;
};

class RecordingSink final : public MutationSink {
  public:
    RecordedTree tree;
    void reset() override {}
    void create_element(ElementId id, std::string_view tag, Namespace ns) override;
    void create_text(ElementId id, std::string_view text) override;
    void create_placeholder(ElementId id) override;
    void set_attribute(ElementId id, std::string_view name, std::string_view value) override;
    void remove_attribute(ElementId, std::string_view) override {}
    void set_text(ElementId id, std::string_view text) override;
    void append_children(ElementId parent, std::span<const ElementId> ids) override;
    void insert_before(ElementId, std::span<const ElementId>) override {}
    void insert_after(ElementId, std::span<const ElementId>) override {}
    void replace_with(ElementId, std::span<const ElementId>) override {}
    void remove(ElementId) override {}
    void add_listener(ElementId id, std::string_view event) override;
    void remove_listener(ElementId, std::string_view) override {}
};

}  // namespace dravik::test
