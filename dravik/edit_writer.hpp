#pragma once
// The binary edit stream: one message per batch. See dravik/README.md for the format.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dravik/mutations.hpp"
#include "util/result.hpp"

namespace dravik {

namespace op {
inline constexpr std::uint8_t kMagic = 0x44;  // 'D'
inline constexpr std::uint8_t kVersion = 1;
enum : std::uint8_t {
    Reset = 0x01,
    CreateElement = 0x02,
    CreateText = 0x03,
    CreatePlaceholder = 0x04,
    SetAttribute = 0x05,
    RemoveAttribute = 0x06,
    SetText = 0x07,
    AppendChildren = 0x08,
    InsertBefore = 0x09,
    InsertAfter = 0x0A,
    ReplaceWith = 0x0B,
    Remove = 0x0C,
    AddListener = 0x0D,
    RemoveListener = 0x0E,
};
}  // namespace op

class EditWriter final : public MutationSink {
  public:
    // The batch written since the last call (header and mutations), numbered one more than
    // the previous batch; the writer then starts the next batch empty.
    std::vector<std::uint8_t> finish();
    // No mutation since the last finish.
    bool empty() const { return body_.size() == kHeaderBytes; }
    // The number the next finished batch will carry (the first is 1).
    std::uint32_t next_sequence() const { return sequence_ + 1; }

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

    EditWriter() { start(); }

  private:
    // Magic, version and the sequence number (4 bytes, least significant first).
    static constexpr std::size_t kHeaderBytes = 6;
    // Room for the header, filled in by `finish`.
    void start();
    void byte(std::uint8_t b) { body_.push_back(b); }
    void varint(std::uint64_t v);
    void str(std::string_view s);
    void list(std::span<const ElementId> ids);
    std::vector<std::uint8_t> body_;
    std::uint32_t sequence_ = 0;
};

// Reads one batch and replays its mutations into a sink; returns the batch's sequence number,
// or an error text for a malformed batch (mutations before the fault have been replayed).
kv::Result<std::uint32_t> replay_batch(std::span<const std::uint8_t> batch, MutationSink& sink);

}  // namespace dravik
