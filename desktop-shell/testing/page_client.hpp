#pragma once
// A page on the other end of the edit socket, for tests: it connects with a web view's address,
// checks the server key, and applies each batch to an in-memory page as the page interpreter
// does, skipping a number it has applied already (unless the batch starts with a reset).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop-shell/edits.hpp"
#include "desktop-shell/testing/edit_client.hpp"
#include "dravik/edit_writer.hpp"
#include "dravik/testing/test_dom.hpp"

namespace kv::shell::test {

struct PageAddress {
    std::uint16_t port = 0;
    std::string target;
};

// "ws://127.0.0.1:{port}{target}"
inline PageAddress parse_edits_url(const std::string& url) {
    const std::string prefix = "ws://127.0.0.1:";
    const auto slash = url.find('/', prefix.size());
    return {static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size(), slash - prefix.size()))),
            url.substr(slash)};
}

class PageClient {
  public:
    // Connects and reads the server key; `server_key` is the text it must be.
    bool connect(const std::string& url, const std::string& server_key) {
        const auto address = parse_edits_url(url);
        auto client = EditClient::connect(address.port, address.target);
        if (!client) return false;
        auto key = client->read();
        if (!key || key->binary || key->text() != server_key) return false;
        client_.emplace(std::move(*client));
        return true;
    }

    // The next batch's bytes, or none when the connection ended.
    std::optional<std::vector<std::uint8_t>> receive() {
        auto m = client_->read();
        if (!m || !m->binary) return std::nullopt;
        return std::move(m->data);
    }

    // Applies a batch unless its number was applied already; true when it was applied.
    bool apply(const std::vector<std::uint8_t>& batch) {
        const std::uint32_t sequence = batch_sequence(batch);
        const bool reset = batch.size() > 6 && batch[6] == dravik::op::Reset;
        if (sequence <= last_ && !reset) return false;
        auto replayed = dravik::replay_batch(batch, dom);
        last_ = sequence;
        applied.push_back(sequence);
        return replayed.ok();
    }

    bool ack() { return client_->ack(); }
    void drop() {
        if (client_) client_->drop();
        client_.reset();
    }

    dravik::test::TestDom dom;
    std::vector<std::uint32_t> applied;

  private:
    std::optional<EditClient> client_;
    std::uint32_t last_ = 0;
};

}  // namespace kv::shell::test
