#pragma once
// Script evaluation in the page. A component evaluates a script body; the script can send
// values to the component ("dravik.send") and receive values from it ("await dravik.recv()"),
// and ends with one result. The shell's document implements this with page queries; tests use
// FakeDocument.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dravik/task.hpp"
#include "util/result.hpp"

namespace dravik {

using Json = nlohmann::json;

struct EvalError {
    enum class Kind : std::uint8_t {
        Communication,  // the page or the channel failed; the text says how
        Deserialize,    // the answer did not decode into the asked type
        NoDocument,     // the runtime has no document
    };
    Kind kind = Kind::Communication;
    std::string text;
};

template <class T>
using EvalResult = kv::Result<T, EvalError>;

// The document's side of one evaluation. Polls register the waker and return none while
// nothing has arrived.
class Evaluator {
public:
    virtual ~Evaluator() = default;
    virtual EvalResult<kv::Unit> send(const Json& value) = 0;
    virtual std::optional<EvalResult<Json>> poll_message(const Waker& waker) = 0;
    virtual std::optional<EvalResult<Json>> poll_result(const Waker& waker) = 0;
};

// What a component holds for one evaluation. Dropping it does not stop the script.
class Eval {
public:
    explicit Eval(std::shared_ptr<Evaluator> evaluator) : evaluator_(std::move(evaluator)) {}
    EvalResult<kv::Unit> send(const Json& value) const { return evaluator_->send(value); }
    // The next value the script sent.
    Task<EvalResult<Json>> recv() const;
    // The script's result.
    Task<EvalResult<Json>> join() const;
    // The result decoded with nlohmann's from_json for T.
    template <class T>
    Task<EvalResult<T>> join_as() const {
        auto result = co_await join();
        if (!result) co_return kv::Err<EvalError>{result.error()};
        try {
            co_return result->template get<T>();
        } catch (const std::exception& e) {
            co_return kv::Err<EvalError>{{EvalError::Kind::Deserialize, e.what()}};
        }
    }

private:
    std::shared_ptr<Evaluator> evaluator_;
};

class Document {
public:
    virtual ~Document() = default;
    virtual Eval evaluate(std::string script) = 0;
    // Sets the native window's title; nothing by default.
    virtual void set_title(std::string title);
};

// Evaluates through the current runtime's document; without one the evaluation fails with
// NoDocument.
Eval eval(std::string script);

// A document for tests: records every evaluation and lets the test answer it the way the
// shell's page queries do, failures worded as the shell words them.
class FakeDocument final : public Document {
public:
    class Evaluation {
    public:
        const std::string& script() const { return script_; }
        // Values the component sent to the page script, in order.
        const std::vector<Json>& received() const { return received_; }
        // The page script sends a value to the component.
        void send(Json value);
        // The page script ends with this result, or fails with the page's error text (such as
        // "Error running JS: boom"). Its messages keep flowing until `drop`.
        void finish(Json result);
        void fail(std::string page_error);
        // The page has let the query go: the messages end, and a result that never came
        // fails.
        void drop();
        bool finished() const { return result_.has_value(); }

    private:
        friend class FakeDocument;
        friend class FakeEvaluator;
        std::string script_;
        std::vector<Json> received_;
        std::vector<Json> messages_;
        std::optional<EvalResult<Json>> result_;
        bool result_taken_ = false;
        bool dropped_ = false;
        std::vector<Waker> wakers_;
        void wake();
    };

    Eval evaluate(std::string script) override;
    void set_title(std::string title) override { titles_.push_back(std::move(title)); }

    const std::vector<std::shared_ptr<Evaluation>>& evaluations() const { return evaluations_; }
    std::vector<std::string> scripts() const;
    const std::vector<std::string>& titles() const { return titles_; }
    // Called for every new evaluation, for tests that answer at once.
    void on_evaluate(std::function<void(Evaluation&)> answer) { answer_ = std::move(answer); }

private:
    std::vector<std::shared_ptr<Evaluation>> evaluations_;
    std::vector<std::string> titles_;
    std::function<void(Evaluation&)> answer_;
};

}  // namespace dravik
