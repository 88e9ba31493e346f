#pragma once
// Script evaluation in the page. A component evaluates a script body; the script can send
// values to the component ("dravik.send") and receive values from it ("await dravik.recv()"),
// and ends with one result. The shell's document implements this with page queries; tests use
// the FakeDocument of the testing library.
#include <memory>
#include <optional>
#include <string>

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

}  // namespace dravik
