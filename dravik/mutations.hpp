#pragma once
// What a render writes: the mutations that bring the page's tree in line with the virtual tree.
// The binary edit writer, the in-memory TestDom and the discarding sink implement it.
#include <span>
#include <string_view>

#include "dravik/base.hpp"
#include "dravik/node.hpp"

namespace dravik {

class MutationSink {
  public:
    virtual ~MutationSink() = default;
    // Empties the page's root element and forgets every node but the root.
    virtual void reset() = 0;
    // New nodes start detached; append or insert places them.
    virtual void create_element(ElementId id, std::string_view tag, Namespace ns) = 0;
    virtual void create_text(ElementId id, std::string_view text) = 0;
    virtual void create_placeholder(ElementId id) = 0;
    virtual void set_attribute(ElementId id, std::string_view name, std::string_view value) = 0;
    virtual void remove_attribute(ElementId id, std::string_view name) = 0;
    virtual void set_text(ElementId id, std::string_view text) = 0;
    // Moves the nodes (new or already placed) to the end of the parent's children.
    virtual void append_children(ElementId parent, std::span<const ElementId> nodes) = 0;
    virtual void insert_before(ElementId anchor, std::span<const ElementId> nodes) = 0;
    virtual void insert_after(ElementId anchor, std::span<const ElementId> nodes) = 0;
    // Puts the nodes where the old node stands; the old node and its subtree are forgotten.
    virtual void replace_with(ElementId old, std::span<const ElementId> nodes) = 0;
    // Removes the node and forgets it and its subtree.
    virtual void remove(ElementId id) = 0;
    virtual void add_listener(ElementId id, std::string_view event) = 0;
    virtual void remove_listener(ElementId id, std::string_view event) = 0;
};

// Writes nowhere: renders while no page can take edits.
class DiscardSink final : public MutationSink {
  public:
    void reset() override {}
    void create_element(ElementId, std::string_view, Namespace) override {}
    void create_text(ElementId, std::string_view) override {}
    void create_placeholder(ElementId) override {}
    void set_attribute(ElementId, std::string_view, std::string_view) override {}
    void remove_attribute(ElementId, std::string_view) override {}
    void set_text(ElementId, std::string_view) override {}
    void append_children(ElementId, std::span<const ElementId>) override {}
    void insert_before(ElementId, std::span<const ElementId>) override {}
    void insert_after(ElementId, std::span<const ElementId>) override {}
    void replace_with(ElementId, std::span<const ElementId>) override {}
    void remove(ElementId) override {}
    void add_listener(ElementId, std::string_view) override {}
    void remove_listener(ElementId, std::string_view) override {}
};

}  // namespace dravik
