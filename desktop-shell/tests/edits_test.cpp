// The edit socket against a real WebSocket client: who may connect, what the page receives and in
// which order, what counts as an acknowledgement, and what a lost connection leaves behind.
#include "desktop-shell/edits.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "desktop-shell/testing/edit_client.hpp"
#include "log/testing/log_capture.hpp"

namespace kv::shell {
namespace {

using namespace std::chrono_literals;
using test::EditClient;

template <class Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

std::vector<std::uint8_t> batch_bytes(std::uint32_t sequence, std::uint8_t tag = 0) {
    return {0x44,
            1,
            static_cast<std::uint8_t>(sequence),
            static_cast<std::uint8_t>(sequence >> 8),
            static_cast<std::uint8_t>(sequence >> 16),
            static_cast<std::uint8_t>(sequence >> 24),
            tag};
}

// A batch queued for a web view, with the renderer's end of its acknowledgement.
AppliedReceiver queue_batch(EditConnections& table, std::uint32_t webview, std::uint32_t sequence) {
    auto [notifier, receiver] = applied_notifier();
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(batch_bytes(sequence));
    table.queue(webview, EditBatch{bytes, sequence, std::move(notifier)});
    return std::move(receiver);
}

std::string target_for(const EditServerInfo& info, std::uint32_t webview) {
    return fmt::format("/{}/{}", webview, encode_key_base64(info.client_key));
}

// Connects as a page and reads the server key.
EditClient page(const EditSocket& socket, std::uint32_t webview) {
    const auto info = socket.info();
    auto client = EditClient::connect(info.port, target_for(info, webview));
    EXPECT_TRUE(client) << (client ? "" : client.error());
    auto key = client->read();
    EXPECT_TRUE(key && !key->binary && key->text() == server_key_text(info));
    return std::move(*client);
}

std::uint32_t read_sequence(EditClient& client) {
    auto m = client.read();
    EXPECT_TRUE(m && m->binary) << (m ? "a text message" : m.error());
    return m && m->binary ? batch_sequence(m->data) : 0;
}

TEST(EditPathTest, TheUpgradePathNamesAWebViewAndCarriesTheClientKey) {
    const std::string key = encode_key_base64(make_edit_keys().client_key);
    std::string other = key;
    other[100] = other[100] == 'A' ? 'B' : 'A';
    struct Case {
        std::string target;
        std::optional<std::uint32_t> webview;
        unsigned status;
        std::string body;
    };
    const Case cases[] = {
        {"/7/" + key, 7, 101, ""},
        {"/+7/" + key, 7, 101, ""},
        {"/4294967295/" + key, 4294967295u, 101, ""},
        {"/7/" + key + "/more", 7, 101, ""},
        {"/7/" + key + "?x=1", 7, 101, ""},
        {"/7", std::nullopt, 400, "Bad Request: Missing key"},
        {"/x/" + key, std::nullopt, 400, "Bad Request: Invalid webview ID"},
        {"/-7/" + key, std::nullopt, 400, "Bad Request: Invalid webview ID"},
        {"/4294967296/" + key, std::nullopt, 400, "Bad Request: Invalid webview ID"},
        {"/", std::nullopt, 400, "Bad Request: Invalid webview ID"},
        {"/7/" + other, std::nullopt, 403, "Forbidden: Invalid key"},
        {"/7/" + key.substr(1), std::nullopt, 403, "Forbidden: Invalid key"},
        {"/7/%" + std::to_string(static_cast<int>(key[0])) + key.substr(1), std::nullopt, 403,
         "Forbidden: Invalid key"},
        {"//7//" + key, std::nullopt, 403, "Forbidden: Invalid key"},
    };
    for (const auto& c : cases) {
        const auto check = check_edit_path(c.target, key);
        EXPECT_EQ(check.webview, c.webview) << c.target;
        if (!c.webview) {
            EXPECT_EQ(check.status, c.status) << c.target;
            EXPECT_EQ(check.body, c.body) << c.target;
        }
    }
}

TEST(EditKeysTest, KeysAreIndependentUrlSafeTextsOf344Characters) {
    const auto info = make_edit_keys();
    const auto client = encode_key_base64(info.client_key);
    EXPECT_EQ(client.size(), 344u);
    EXPECT_NE(client, server_key_text(info));
    EXPECT_NE(client, encode_key_base64(make_edit_keys().client_key));
    EXPECT_EQ(client.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
              std::string::npos);
    EditServerInfo at_port = info;
    at_port.port = 51234;
    EXPECT_EQ(edits_url(at_port, 0), "ws://127.0.0.1:51234/0/" + client);
}

TEST(EditSocketTest, RefusedUpgradesAreAnsweredWithTheirStatusAndText) {
    kv::test::LogCapture log("dravik_desktop::edits");
    auto socket = EditSocket::start();
    ASSERT_TRUE(socket) << socket.error();
    const auto info = (*socket)->info();
    const auto key = encode_key_base64(info.client_key);
    for (const auto& [target, status, body] :
         {std::tuple{std::string("/3"), 400u, std::string("Bad Request: Missing key")},
          std::tuple{"/3/" + key.substr(1), 403u, std::string("Forbidden: Invalid key")}}) {
        auto refused = test::refused_upgrade(info.port, target);
        ASSERT_TRUE(refused) << refused.error();
        EXPECT_EQ(refused->status, status);
        EXPECT_EQ(refused->body, body);
    }
    EXPECT_TRUE(eventually([&] { return log.lines().size() >= 2; }));
    EXPECT_EQ(log.texts()[1],
              "error Error accepting websocket connection: 403 Forbidden: Invalid key");
    EXPECT_FALSE((*socket)->connections()->known(3));
}

TEST(EditSocketTest, TheServerKeyComesFirstThenQueuedBatchesInOrder) {
    auto socket = EditSocket::start();
    ASSERT_TRUE(socket) << socket.error();
    auto& table = *(*socket)->connections();
    std::vector<AppliedReceiver> acks;
    for (std::uint32_t n = 1; n <= 3; ++n)
        acks.push_back(queue_batch(table, 7, n));
    EXPECT_FALSE(table.connected(7));

    auto client = page(**socket, 7);
    for (std::uint32_t n = 1; n <= 3; ++n) {
        EXPECT_EQ(read_sequence(client), n);
        EXPECT_EQ(acks[n - 1].state(), BatchState::Waiting) << "applied only when acknowledged";
        client.ack();
        EXPECT_TRUE(eventually([&] { return acks[n - 1].state() == BatchState::Applied; }));
    }
    // Batches queued while connected go straight out.
    acks.push_back(queue_batch(table, 7, 4));
    EXPECT_EQ(read_sequence(client), 4u);
}

TEST(EditSocketTest, OnlyABinaryMessageAcknowledgesAndALostBatchIsSentAgainFirst) {
    enum class End { CloseMessage, Dropped };
    for (End end : {End::CloseMessage, End::Dropped}) {
        auto socket = EditSocket::start();
        ASSERT_TRUE(socket) << socket.error();
        auto& table = *(*socket)->connections();
        auto first = queue_batch(table, 2, 1);
        auto second = queue_batch(table, 2, 2);
        {
            auto client = page(**socket, 2);
            EXPECT_EQ(read_sequence(client), 1u);
            client.send_text("hello");
            client.ping();
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(first.state(), BatchState::Waiting);
            if (end == End::CloseMessage)
                client.close();
            else
                client.drop();
        }
        EXPECT_TRUE(eventually([&] { return !table.connected(2); }));
        EXPECT_EQ(first.state(), BatchState::Waiting) << "never counted as applied";
        EXPECT_EQ(table.waiting(2), 2u);

        auto again = page(**socket, 2);
        EXPECT_EQ(read_sequence(again), 1u);
        again.ack();
        EXPECT_EQ(read_sequence(again), 2u);
        again.ack();
        EXPECT_TRUE(eventually([&] { return second.state() == BatchState::Applied; }));
        EXPECT_EQ(first.state(), BatchState::Applied);
    }
}

TEST(EditSocketTest, ASecondConnectionMakesTheFirstLetGoAndTheNextAttemptIsServed) {
    kv::test::LogCapture log("dravik_desktop::edits");
    auto socket = EditSocket::start();
    ASSERT_TRUE(socket) << socket.error();
    auto& table = *(*socket)->connections();
    auto ack = queue_batch(table, 5, 1);
    auto first = page(**socket, 5);
    EXPECT_EQ(read_sequence(first), 1u);

    auto second = page(**socket, 5);  // gets the key, then is closed
    EXPECT_FALSE(second.read());
    EXPECT_FALSE(first.read()) << "the first connection lets go";
    EXPECT_TRUE(eventually([&] { return !table.connected(5); }));
    bool rejected = false;
    for (const auto& line : log.texts())
        rejected |= line == "error Webview 5 was already connected. Rejecting new connection.";
    EXPECT_TRUE(rejected);

    auto third = page(**socket, 5);
    EXPECT_EQ(read_sequence(third), 1u) << "the unacknowledged batch again";
    third.ack();
    EXPECT_TRUE(eventually([&] { return ack.state() == BatchState::Applied; }));
}

TEST(EditSocketTest, AForgottenWebViewLosesItsConnectionAndItsBatches) {
    auto socket = EditSocket::start();
    ASSERT_TRUE(socket) << socket.error();
    auto& table = *(*socket)->connections();
    auto sent = queue_batch(table, 1, 1);
    auto waiting = queue_batch(table, 1, 2);
    auto client = page(**socket, 1);
    EXPECT_EQ(read_sequence(client), 1u);
    table.remove(1);
    EXPECT_FALSE(client.read());
    EXPECT_EQ(sent.state(), BatchState::Abandoned);
    EXPECT_EQ(waiting.state(), BatchState::Abandoned);
    EXPECT_TRUE(eventually([&] { return !table.known(1); }));
}

TEST(EditSocketTest, ANewPageSupersedesWhatWaitedForTheOldOne) {
    auto socket = EditSocket::start();
    ASSERT_TRUE(socket) << socket.error();
    auto& table = *(*socket)->connections();
    auto old_sent = queue_batch(table, 4, 1);
    auto client = page(**socket, 4);
    EXPECT_EQ(read_sequence(client), 1u);
    auto old_waiting = queue_batch(table, 4, 2);
    // The page reloads: the rebuild (3) supersedes 1 and 2, also 1, which comes back unapplied.
    table.supersede(4, 3);
    auto rebuild = queue_batch(table, 4, 3);
    client.drop();
    EXPECT_TRUE(eventually([&] { return !table.connected(4); }));
    // The batch in flight is finished by the connection's thread just after it lets go.
    EXPECT_TRUE(eventually([&] { return old_sent.state() == BatchState::Abandoned; }));
    EXPECT_EQ(old_waiting.state(), BatchState::Abandoned);
    auto fresh = page(**socket, 4);
    EXPECT_EQ(read_sequence(fresh), 3u);
}

TEST(EditSocketTest, SlowAcknowledgementsAreLoggedAfter50Milliseconds) {
    kv::test::LogCapture log("dravik_desktop::edits");
    std::atomic<std::int64_t> now_ms{0};
    EditSocketOptions options;
    options.now = [&] {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load()));
    };
    auto socket = EditSocket::start(options);
    ASSERT_TRUE(socket) << socket.error();
    auto& table = *(*socket)->connections();
    auto client = page(**socket, 0);
    for (std::int64_t delay : {50, 51}) {
        auto ack = queue_batch(table, 0, static_cast<std::uint32_t>(delay));
        read_sequence(client);
        now_ms += delay;
        client.ack();
        ASSERT_TRUE(eventually([&] { return ack.state() == BatchState::Applied; }));
    }
    std::vector<std::string> infos;
    for (const auto& line : log.texts())
        if (line.starts_with("info edits: 7")) infos.push_back(line);
    EXPECT_EQ(infos, std::vector<std::string>{"info edits: 7 bytes acked in 51 ms"});
}

TEST(EditSocketTest, AnAcknowledgementNobodyWaitsForIsLoggedAndTheConnectionGoesOn) {
    kv::test::LogCapture log("dravik_desktop::edits");
    auto socket = EditSocket::start();
    ASSERT_TRUE(socket) << socket.error();
    auto& table = *(*socket)->connections();
    queue_batch(table, 0, 1);  // its receiver is dropped at once
    auto kept = queue_batch(table, 0, 2);
    auto client = page(**socket, 0);
    EXPECT_EQ(read_sequence(client), 1u);
    client.ack();
    EXPECT_EQ(read_sequence(client), 2u);
    client.ack();
    EXPECT_TRUE(eventually([&] { return kept.state() == BatchState::Applied; }));
    std::size_t errors = 0;
    for (const auto& line : log.texts())
        errors += line == "error Error sending edits applied notification";
    EXPECT_EQ(errors, 1u);
}

TEST(EditSocketTest, ASilentConnectionHoldsUpOthersOnlyUntilTheUpgradeLimit) {
    kv::test::LogCapture log("dravik_desktop::edits");
    EditSocketOptions options;
    options.upgrade_limit = 200ms;
    auto socket = EditSocket::start(options);
    ASSERT_TRUE(socket) << socket.error();
    const auto info = (*socket)->info();
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(info.port);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto client = page(**socket, 9);  // served once the silent one has timed out
    ::close(silent);
    bool timed_out = false;
    for (const auto& line : log.texts())
        timed_out |= line.starts_with("error Error accepting websocket connection: ");
    EXPECT_TRUE(timed_out);
    // The key is written before the connection is attached.
    EXPECT_TRUE(eventually([&] { return (*socket)->connections()->connected(9); }));
}

TEST(EditSocketTest, AFailedAcceptRecreatesTheListenerWithANewAddressAndKeys) {
    kv::test::LogCapture log("dravik_desktop::edits");
    std::atomic<int> binds{0};
    EditSocketOptions options;
    options.rebind_delay = 5ms;
    options.bind = [&]() -> kv::Result<int> {
        const int n = binds++;
        if (n == 1 || n == 2) return kv::Err{std::string("no address")};
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 16);
        return fd;
    };
    auto socket = EditSocket::start(options);
    ASSERT_TRUE(socket) << socket.error();
    std::atomic<int> woken{0};
    (*socket)->add_restart_listener([&] { ++woken; });
    const auto before = (*socket)->info();
    auto& table = *(*socket)->connections();
    auto ack = queue_batch(table, 3, 1);
    auto live = page(**socket, 3);  // connections made before keep running

    (*socket)->interrupt_accept();
    ASSERT_TRUE(eventually([&] { return (*socket)->restarts() == 1; }));
    EXPECT_EQ(woken.load(), 1);
    const auto after = (*socket)->info();
    EXPECT_NE(after.port, before.port);
    EXPECT_NE(encode_key_base64(after.client_key), encode_key_base64(before.client_key));
    EXPECT_NE(server_key_text(after), server_key_text(before));
    std::size_t rebind_errors = 0;
    for (const auto& line : log.texts())
        rebind_errors +=
            line == "error Failed to bind local TCP listener for edit socket: no address";
    EXPECT_EQ(rebind_errors, 2u);

    EXPECT_FALSE(EditClient::connect(before.port, target_for(before, 3))) << "old port";
    auto stale_key = test::refused_upgrade(after.port, target_for(before, 3));
    ASSERT_TRUE(stale_key);
    EXPECT_EQ(stale_key->status, 403u);

    EXPECT_EQ(read_sequence(live), 1u);
    live.ack();
    EXPECT_TRUE(eventually([&] { return ack.state() == BatchState::Applied; }));
}

}  // namespace
}  // namespace kv::shell
