#include "dravik/edit_writer.hpp"

#include <algorithm>

namespace dravik {

void EditWriter::varint(std::uint64_t v) {
    while (v >= 0x80) {
        body_.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    body_.push_back(static_cast<std::uint8_t>(v));
}

void EditWriter::str(std::string_view s) {
    varint(s.size());
    body_.insert(body_.end(), s.begin(), s.end());
}

void EditWriter::list(std::span<const ElementId> ids) {
    varint(ids.size());
    for (ElementId id : ids)
        varint(id);
}

void EditWriter::start() {
    body_.assign(kHeaderBytes, 0);
}

std::vector<std::uint8_t> EditWriter::finish() {
    ++sequence_;
    // The header goes into the room left for it: a batch of megabytes is handed over, not copied.
    body_[0] = op::kMagic;
    body_[1] = op::kVersion;
    for (std::size_t i = 0; i < 4; ++i)
        body_[2 + i] = static_cast<std::uint8_t>(sequence_ >> (8 * i));
    std::vector<std::uint8_t> out = std::move(body_);
    body_ = {};
    // The next batch starts with what most batches need; a large one grows as it goes.
    body_.reserve(std::min<std::size_t>(out.size(), std::size_t{64} << 10));
    start();
    return out;
}

void EditWriter::reset() {
    byte(op::Reset);
}
void EditWriter::create_element(ElementId id, std::string_view tag, Namespace ns) {
    byte(op::CreateElement);
    varint(id);
    str(tag);
    byte(ns == Namespace::Svg ? 1 : 0);
}
void EditWriter::create_text(ElementId id, std::string_view text) {
    byte(op::CreateText);
    varint(id);
    str(text);
}
void EditWriter::create_placeholder(ElementId id) {
    byte(op::CreatePlaceholder);
    varint(id);
}
void EditWriter::set_attribute(ElementId id, std::string_view name, std::string_view value) {
    byte(op::SetAttribute);
    varint(id);
    str(name);
    str(value);
}
void EditWriter::remove_attribute(ElementId id, std::string_view name) {
    byte(op::RemoveAttribute);
    varint(id);
    str(name);
}
void EditWriter::set_text(ElementId id, std::string_view text) {
    byte(op::SetText);
    varint(id);
    str(text);
}
void EditWriter::append_children(ElementId parent, std::span<const ElementId> nodes) {
    byte(op::AppendChildren);
    varint(parent);
    list(nodes);
}
void EditWriter::insert_before(ElementId anchor, std::span<const ElementId> nodes) {
    byte(op::InsertBefore);
    varint(anchor);
    list(nodes);
}
void EditWriter::insert_after(ElementId anchor, std::span<const ElementId> nodes) {
    byte(op::InsertAfter);
    varint(anchor);
    list(nodes);
}
void EditWriter::replace_with(ElementId old, std::span<const ElementId> nodes) {
    byte(op::ReplaceWith);
    varint(old);
    list(nodes);
}
void EditWriter::remove(ElementId id) {
    byte(op::Remove);
    varint(id);
}
void EditWriter::add_listener(ElementId id, std::string_view event) {
    byte(op::AddListener);
    varint(id);
    str(event);
}
void EditWriter::remove_listener(ElementId id, std::string_view event) {
    byte(op::RemoveListener);
    varint(id);
    str(event);
}

namespace {
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
    bool done() const { return pos_ >= b_.size(); }
    bool byte(std::uint8_t& out) {
        if (pos_ >= b_.size()) return false;
        out = b_[pos_++];
        return true;
    }
    bool varint(std::uint64_t& out) {
        out = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            std::uint8_t b;
            if (!byte(b)) return false;
            out |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return true;
        }
        return false;
    }
    bool str(std::string_view& out) {
        std::uint64_t n;
        if (!varint(n) || n > b_.size() - pos_) return false;
        out = std::string_view(reinterpret_cast<const char*>(b_.data() + pos_), n);
        pos_ += n;
        return true;
    }
    bool list(std::vector<ElementId>& out) {
        std::uint64_t n;
        if (!varint(n) || n > b_.size() - pos_) return false;
        out.resize(n);
        for (auto& id : out)
            if (!varint(id)) return false;
        return true;
    }
    std::size_t pos() const { return pos_; }

  private:
    std::span<const std::uint8_t> b_;
    std::size_t pos_ = 0;
};
}  // namespace

kv::Result<std::uint32_t> replay_batch(std::span<const std::uint8_t> batch, MutationSink& sink) {
    if (batch.size() < 6 || batch[0] != op::kMagic) return kv::Err("not an edit batch");
    if (batch[1] != op::kVersion) return kv::Err("edit batch version " + std::to_string(batch[1]));
    std::uint32_t sequence = 0;
    for (int i = 0; i < 4; ++i)
        sequence |= static_cast<std::uint32_t>(batch[2 + i]) << (8 * i);
    Reader r(batch.subspan(6));
    std::vector<ElementId> ids;
    while (!r.done()) {
        std::size_t at = r.pos() + 6;
        std::uint8_t code;
        std::uint64_t id;
        std::string_view a, b;
        bool ok = r.byte(code);
        switch (code) {
            case op::Reset:
                sink.reset();
                break;
            case op::CreateElement: {
                std::uint8_t ns = 0;
                ok = r.varint(id) && r.str(a) && r.byte(ns) && ns <= 1;
                if (ok) sink.create_element(id, a, ns ? Namespace::Svg : Namespace::Html);
                break;
            }
            case op::CreateText:
                ok = r.varint(id) && r.str(a);
                if (ok) sink.create_text(id, a);
                break;
            case op::CreatePlaceholder:
                ok = r.varint(id);
                if (ok) sink.create_placeholder(id);
                break;
            case op::SetAttribute:
                ok = r.varint(id) && r.str(a) && r.str(b);
                if (ok) sink.set_attribute(id, a, b);
                break;
            case op::RemoveAttribute:
                ok = r.varint(id) && r.str(a);
                if (ok) sink.remove_attribute(id, a);
                break;
            case op::SetText:
                ok = r.varint(id) && r.str(a);
                if (ok) sink.set_text(id, a);
                break;
            case op::AppendChildren:
            case op::InsertBefore:
            case op::InsertAfter:
            case op::ReplaceWith:
                ok = r.varint(id) && r.list(ids);
                if (!ok) break;
                if (code == op::AppendChildren) sink.append_children(id, ids);
                if (code == op::InsertBefore) sink.insert_before(id, ids);
                if (code == op::InsertAfter) sink.insert_after(id, ids);
                if (code == op::ReplaceWith) sink.replace_with(id, ids);
                break;
            case op::Remove:
                ok = r.varint(id);
                if (ok) sink.remove(id);
                break;
            case op::AddListener:
            case op::RemoveListener:
                ok = r.varint(id) && r.str(a);
                if (!ok) break;
                if (code == op::AddListener)
                    sink.add_listener(id, a);
                else
                    sink.remove_listener(id, a);
                break;
            default:
                ok = false;
        }
        if (!ok) return kv::Err("malformed edit at byte " + std::to_string(at));
    }
    return sequence;
}

}  // namespace dravik
