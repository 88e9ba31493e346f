#pragma once
// Counts the mutations a render sends, for benchmarks that check a re-render changed nothing.
#include <cstddef>

#include "dravik/mutations.hpp"

namespace dravik::test {

class CountingSink final : public MutationSink {
  public:
    std::size_t count = 0;
    void reset() override { ++count; }
    void create_element(ElementId, std::string_view, Namespace) override { ++count; }
    void create_text(ElementId, std::string_view) override { ++count; }
    void create_placeholder(ElementId) override { ++count; }
    void set_attribute(ElementId, std::string_view, std::string_view) override { ++count; }
    void remove_attribute(ElementId, std::string_view) override { ++count; }
    void set_text(ElementId, std::string_view) override { ++count; }
    void append_children(ElementId, std::span<const ElementId>) override { ++count; }
    void insert_before(ElementId, std::span<const ElementId>) override { ++count; }
    void insert_after(ElementId, std::span<const ElementId>) override { ++count; }
    void replace_with(ElementId, std::span<const ElementId>) override { ++count; }
    void remove(ElementId) override { ++count; }
    void add_listener(ElementId, std::string_view) override { ++count; }
    void remove_listener(ElementId, std::string_view) override { ++count; }
};

}  // namespace dravik::test
