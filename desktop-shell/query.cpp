#include "desktop-shell/query.hpp"

#include <fmt/format.h>

#include "desktop-shell/app.hpp"
#include "desktop-shell/desktop.hpp"
#include "log/log.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace kv::shell {

namespace {

spdlog::logger& query_log() {
    static spdlog::logger& logger = log::log_target("dravik_desktop::query");
    return logger;
}

// A non-negative integer written without fraction or exponent.
std::optional<std::uint64_t> read_unsigned(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

std::optional<QueryResultData> read_data(const Json& v) {
    if (!v.is_object()) return std::nullopt;
    auto method = v.find("method");
    if (method == v.end() || !method->is_string()) return std::nullopt;
    const auto& name = method->get_ref<const std::string&>();
    auto data = v.find("data");
    QueryResultData out;
    if (name == "return") {
        out.method = QueryResultData::Method::Return;
        if (data != v.end()) out.data = *data;
    } else if (name == "return_error") {
        if (data == v.end()) return std::nullopt;
        out.method = QueryResultData::Method::ReturnError;
        out.data = *data;
    } else if (name == "send") {
        if (data == v.end()) return std::nullopt;
        out.method = QueryResultData::Method::Send;
        out.data = *data;
    } else if (name == "drop") {
        out.method = QueryResultData::Method::Drop;
    } else {
        return std::nullopt;
    }
    return out;
}

QueryError recv_error(std::string text) {
    return QueryError{QueryError::Kind::Recv, std::move(text)};
}

dravik::EvalError as_eval_error(const QueryError& e) {
    return dravik::EvalError{dravik::EvalError::Kind::Communication, e.text()};
}

}  // namespace

std::string QueryError::text() const {
    switch (kind) {
        case Kind::Recv:
            return "Error receiving query result: " + detail;
        case Kind::Send:
            return "Error sending message to query: " + detail;
        case Kind::Deserialize:
            return "Error deserializing query result: " + detail;
        case Kind::Finished:
            return "Query has already been resolved";
    }
    return detail;
}

void QueryState::wake_messages() {
    auto wakers = std::move(message_wakers);
    message_wakers.clear();
    for (auto& w : wakers)
        w.wake();
}

void QueryState::wake_results() {
    auto wakers = std::move(result_wakers);
    result_wakers.clear();
    for (auto& w : wakers)
        w.wake();
}

// ---------------------------------------------------------------------------------------------
// The registry

namespace {
struct Borrow {
    explicit Borrow(bool& flag) : flag_(flag) {
        log::ensure(!flag_, "the query registry is already borrowed");
        flag_ = true;
    }
    ~Borrow() { flag_ = false; }
    bool& flag_;
};
}  // namespace

std::uint64_t QueryRegistry::insert(std::shared_ptr<QueryState> state) {
    Borrow borrow(borrowed_);
    const std::size_t id = next_vacant_;
    if (id == entries_.size()) {
        entries_.emplace_back(Slot{std::move(state), nullptr});
        next_vacant_ = entries_.size();
    } else {
        next_vacant_ = std::get<std::size_t>(entries_[id]);
        entries_[id] = Slot{std::move(state), nullptr};
    }
    ++occupied_;
    return id;
}

void QueryRegistry::set_owner(std::uint64_t id, std::shared_ptr<void> owner) {
    Borrow borrow(borrowed_);
    log::ensure(id < entries_.size() && std::holds_alternative<Slot>(entries_[id]),
                "the query just registered has its slot");
    std::get<Slot>(entries_[id]).owner = std::move(owner);
}

void QueryRegistry::remove(std::uint64_t id) {
    auto slot = std::move(std::get<Slot>(entries_[id]));
    entries_[id] = next_vacant_;
    next_vacant_ = id;
    --occupied_;
    slot.state->messages_closed = true;
    slot.state->result_sender = false;
    slot.state->wake_messages();
    slot.state->wake_results();
    // The owner (an evaluator) goes with `slot` here, after the registry is consistent.
}

void QueryRegistry::clear(std::uint32_t generation) {
    std::vector<Slot> gone;
    {
        Borrow borrow(borrowed_);
        for (auto& e : entries_)
            if (auto* slot = std::get_if<Slot>(&e)) gone.push_back(std::move(*slot));
        entries_.clear();
        occupied_ = 0;
        next_vacant_ = 0;
        generation_ = generation;
    }
    for (auto& slot : gone) {
        slot.state->messages_closed = true;
        slot.state->result_sender = false;
        slot.state->wake_messages();
        slot.state->wake_results();
    }
}

QueryRegistry::Applied QueryRegistry::apply(std::uint64_t id, const QueryResultData& data) {
    std::shared_ptr<void> released;
    {
        Borrow borrow(borrowed_);
        if (id >= entries_.size() || !std::holds_alternative<Slot>(entries_[id]))
            return Applied::NoSlot;
        auto& slot = std::get<Slot>(entries_[id]);
        auto& state = *slot.state;
        switch (data.method) {
            case QueryResultData::Method::Return:
                if (state.result_sender) {
                    state.result_sender = false;
                    state.result = kv::Result<Json>(data.data);
                    state.wake_results();
                }
                break;
            case QueryResultData::Method::ReturnError:
                if (state.result_sender) {
                    state.result_sender = false;
                    state.result = kv::Result<Json>(
                        kv::Err{data.data.dump(-1, ' ', false, Json::error_handler_t::replace)});
                    state.wake_results();
                }
                break;
            case QueryResultData::Method::Send:
                state.messages.push_back(data.data);
                state.wake_messages();
                break;
            case QueryResultData::Method::Drop:
                released = slot.owner;
                slot.owner.reset();
                remove(id);
                break;
        }
    }
    // The evaluator, if this was its last holder, goes outside the borrow.
    released.reset();
    return Applied::Done;
}

std::optional<QueryResult> read_query_result(const Json& params) {
    const Json *id = nullptr, *data = nullptr, *generation = nullptr;
    if (params.is_object()) {
        auto i = params.find("id"), d = params.find("data"), g = params.find("generation");
        if (i == params.end() || d == params.end() || g == params.end()) return std::nullopt;
        id = &*i;
        data = &*d;
        generation = &*g;
    } else if (params.is_array() && params.size() == 3) {
        id = &params[0];
        data = &params[1];
        generation = &params[2];
    } else {
        return std::nullopt;
    }
    auto i = read_unsigned(*id);
    auto g = read_unsigned(*generation);
    auto d = read_data(*data);
    if (!i || !g || !d || *g > UINT32_MAX) return std::nullopt;
    return QueryResult{*i, static_cast<std::uint32_t>(*g), std::move(*d)};
}

// ---------------------------------------------------------------------------------------------
// Scripts

std::string script_literal(std::string_view text) {
    std::string out = "\"";
    const std::string valid = utf8::valid(text) ? std::string(text) : utf8::lossy(text);
    std::size_t i = 0;
    while (i < valid.size()) {
        const std::size_t start = i;
        const char32_t c = utf8::next(valid, i);
        const std::string_view raw = std::string_view(valid).substr(start, i - start);
        switch (c) {
            case '\\':
                out += "\\\\";
                continue;
            case '"':
                out += "\\\"";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            default:
                break;
        }
        // NUL too: "\0" before a digit would read as an octal escape.
        if (c != U' ' && unicode::needs_escape(c))
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else
            out += raw;
    }
    out += '"';
    return out;
}

std::string query_wrapper(std::uint64_t id, std::uint32_t generation, std::string_view script) {
    // The page side is closed on every way the script ends, so a rejected script's slot is
    // dropped by the page as well.
    return fmt::format(
        "(function(){{let dravik = window.openQuery({0}, {1});"
        "const post = (data) => window.ipc.postMessage(JSON.stringify({{\"method\":\"query\","
        "\"params\":{{\"id\":{0},\"generation\":{1},\"data\":data}}}}));"
        "const post_error = (err) => {{ dravik.close(); post({{\"data\":err,"
        "\"method\":\"return_error\"}}); }};"
        "try{{const AsyncFunction = async function () {{}}.constructor;"
        "const promise = (new AsyncFunction(\"dravik\", {2}))(dravik);"
        "promise.then((result) => {{ dravik.close(); post({{\"data\":result,"
        "\"method\":\"return\"}}); }})"
        ".catch((err) => post_error(`Error running JS: ${{err}}`));"
        "}}catch(error){{post_error(`Invalid JS: ${{error}}`);}}}})();",
        id, generation, script_literal(script));
}

// ---------------------------------------------------------------------------------------------
// Queries

PageQuery new_query(std::string script, const std::shared_ptr<DesktopService>& service) {
    auto state = std::make_shared<QueryState>();
    auto& registry = *service->queries();
    const std::uint64_t id = registry.insert(state);
    const std::uint32_t generation = registry.generation();
    if (!service->recovering_since())
        service->run_script(query_wrapper(id, generation, script), [](kv::Result<Json> r) {
            if (!r) query_log().warn("Query error: {}", r.error());
        });
    return PageQuery(id, generation, service, std::move(state));
}

void handle_query_ipc(WebviewInstance& window, const Json& params) {
    auto result = read_query_result(params);
    if (!result) return;
    auto& service = *window.desktop;
    if (service.recovering_since()) return;
    auto& registry = *service.queries();
    // An answer of a page that has gone would reach a query that took its id since.
    if (result->generation != registry.generation()) return;
    (void)registry.apply(result->id, result->data);
}

kv::Result<kv::Unit, QueryError> PageQuery::send(const Json& value) {
    auto service = service_.lock();
    if (!service || service->queries()->generation() != generation_)
        return kv::Err{QueryError{QueryError::Kind::Finished, {}}};
    // The failure of the page's own script comes later and nowhere: it is the query's page side.
    service->run_script(fmt::format("window.findQuery({}).deliver({});", id_,
                                    value.dump(-1, ' ', false, Json::error_handler_t::replace)),
                        {});
    return kv::Unit{};
}

std::optional<kv::Result<Json, QueryError>> PageQuery::poll_message(const dravik::Waker& waker) {
    auto& s = *state_;
    if (s.messages.empty() && !s.messages_closed) {
        s.message_wakers.push_back(waker);
        return std::nullopt;
    }
    if (!s.messages.empty()) {
        Json value = std::move(s.messages.front());
        s.messages.pop_front();
        return kv::Result<Json, QueryError>(std::move(value));
    }
    return kv::Result<Json, QueryError>(kv::Err{recv_error("Receive channel closed")});
}

std::optional<kv::Result<Json, QueryError>> PageQuery::poll_result(const dravik::Waker& waker) {
    if (resolved_) return kv::Result<Json, QueryError>(kv::Err{QueryError{}});
    auto& s = *state_;
    if (!s.result && s.result_sender) {
        s.result_wakers.push_back(waker);
        return std::nullopt;
    }
    if (!s.result) return kv::Result<Json, QueryError>(kv::Err{recv_error("oneshot canceled")});
    auto taken = std::move(*s.result);
    s.result.reset();
    if (!taken) return kv::Result<Json, QueryError>(kv::Err{recv_error(taken.error())});
    return kv::Result<Json, QueryError>(std::move(*taken));
}

dravik::Task<kv::Result<Json, QueryError>> PageQuery::resolve() {
    if (resolved_) co_return kv::Err{QueryError{}};
    for (;;) {
        if (auto r = poll_result(dravik::Waker::current())) {
            resolved_ = true;
            co_return std::move(*r);
        }
        co_await dravik::Park{};
    }
}

dravik::EvalResult<kv::Unit> QueryEvaluator::send(const Json& value) {
    auto r = query_.send(value);
    if (!r) return kv::Err{as_eval_error(r.error())};
    return kv::Unit{};
}

std::optional<dravik::EvalResult<Json>> QueryEvaluator::poll_message(const dravik::Waker& waker) {
    auto r = query_.poll_message(waker);
    if (!r) return std::nullopt;
    if (!*r) return dravik::EvalResult<Json>(kv::Err{as_eval_error(r->error())});
    return dravik::EvalResult<Json>(std::move(**r));
}

std::optional<dravik::EvalResult<Json>> QueryEvaluator::poll_result(const dravik::Waker& waker) {
    auto r = query_.poll_result(waker);
    if (!r) return std::nullopt;
    if (!*r) return dravik::EvalResult<Json>(kv::Err{as_eval_error(r->error())});
    return dravik::EvalResult<Json>(std::move(**r));
}

}  // namespace kv::shell
