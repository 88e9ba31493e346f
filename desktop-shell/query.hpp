#pragma once
// Queries: numbered two-way conversations with running page scripts. The shell registers each
// in the window's `QueryRegistry` under a small id and hands the page a wrapper that opens the
// page side under that id and runs the script in it; the page answers only with "query" IPC
// messages, the shell speaks only through scripts. Ids restart at 0 when a new page attaches
// after a crash, so a query is bound to the page generation it was made for: messages of
// another generation are dropped, and a query of an emptied registry is finished. Main thread.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop-shell/events.hpp"
#include "dravik/document.hpp"
#include "dravik/task.hpp"
#include "util/result.hpp"

namespace kv::shell {

class DesktopService;
struct WebviewInstance;

struct QueryError {
    enum class Kind : std::uint8_t { Recv, Send, Deserialize, Finished };
    Kind kind = Kind::Finished;
    std::string detail;
    // "Error receiving query result: …" and the other fixed texts.
    std::string text() const;
    friend bool operator==(const QueryError&, const QueryError&) = default;
};

// What a query's page side and its starter share.
struct QueryState {
    std::deque<Json> messages;
    bool messages_closed = false;  // the slot is gone
    // The script's result or error text, once it came; `result_sender` while it may still.
    std::optional<kv::Result<Json>> result;
    bool result_sender = true;
    std::vector<dravik::Waker> message_wakers;
    std::vector<dravik::Waker> result_wakers;
    void wake_messages();
    void wake_results();
};

// The "data" of a "query" message.
struct QueryResultData {
    enum class Method : std::uint8_t { Return, ReturnError, Send, Drop };
    Method method = Method::Return;
    Json data;
};

class QueryRegistry {
  public:
    // Registers a query; its id.
    std::uint64_t insert(std::shared_ptr<QueryState> state);
    // Keeps `owner` alive as long as the slot of `id`.
    void set_owner(std::uint64_t id, std::shared_ptr<void> owner);
    // Drops every slot (as the page's "drop" would) and starts ids at 0 for `generation`.
    void clear(std::uint32_t generation);
    std::uint32_t generation() const { return generation_; }
    std::size_t size() const { return occupied_; }

    enum class Applied : std::uint8_t { Done, NoSlot };
    // One message of the page for `id`.
    Applied apply(std::uint64_t id, const QueryResultData& data);

  private:
    struct Slot {
        std::shared_ptr<QueryState> state;
        std::shared_ptr<void> owner;
    };
    void remove(std::uint64_t id);
    // An occupied slot, or the index of the next vacant entry.
    std::vector<std::variant<Slot, std::size_t>> entries_;
    std::size_t occupied_ = 0;
    std::size_t next_vacant_ = 0;
    std::uint32_t generation_ = 0;
    bool borrowed_ = false;
};

struct QueryResult {
    std::uint64_t id = 0;
    std::uint32_t generation = 0;
    QueryResultData data;
};
// The params of a "query" message: {"id", "generation", "data"} or [id, data, generation];
// none when they are not one.
std::optional<QueryResult> read_query_result(const Json& params);

class PageQuery {
  public:
    PageQuery(std::uint64_t id, std::uint32_t generation, std::weak_ptr<DesktopService> service,
              std::shared_ptr<QueryState> state)
        : id_(id),
          generation_(generation),
          service_(std::move(service)),
          state_(std::move(state)) {}

    std::uint64_t id() const { return id_; }
    std::uint32_t generation() const { return generation_; }
    // Hands a value to the running script's "dravik.recv()".
    kv::Result<kv::Unit, QueryError> send(const Json& value);
    std::optional<kv::Result<Json, QueryError>> poll_message(const dravik::Waker& waker);
    std::optional<kv::Result<Json, QueryError>> poll_result(const dravik::Waker& waker);
    // Awaits the result (once; later calls are `Finished`).
    dravik::Task<kv::Result<Json, QueryError>> resolve();

  private:
    std::uint64_t id_;
    std::uint32_t generation_;
    std::weak_ptr<DesktopService> service_;
    std::shared_ptr<QueryState> state_;
    bool resolved_ = false;
};

// Registers a query for `script` and hands its wrapper to the page, unless the page is being
// recovered (then the query waits for the registry to be emptied).
PageQuery new_query(std::string script, const std::shared_ptr<DesktopService>& service);

// A "query" message of the window's page; anything that does not apply is dropped.
void handle_query_ipc(WebviewInstance& window, const Json& params);

// The page text of the wrapper that runs `script` as query `id` of `generation`.
std::string query_wrapper(std::uint64_t id, std::uint32_t generation, std::string_view script);
// `text` as a double-quoted script literal that reads back as `text`.
std::string script_literal(std::string_view text);

class QueryEvaluator final : public dravik::Evaluator {
  public:
    explicit QueryEvaluator(PageQuery query) : query_(std::move(query)) {}
    dravik::EvalResult<kv::Unit> send(const Json& value) override;
    std::optional<dravik::EvalResult<Json>> poll_message(const dravik::Waker& waker) override;
    std::optional<dravik::EvalResult<Json>> poll_result(const dravik::Waker& waker) override;

  private:
    PageQuery query_;
};

}  // namespace kv::shell
