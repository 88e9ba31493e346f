#include "dravik/testing/fake_document.hpp"

namespace dravik::test {

namespace {
// The shell reports a failed receive as its query error's text.
kv::Err<EvalError> receive_error(std::string_view why) {
    return {{EvalError::Kind::Communication, "Error receiving query result: " + std::string(why)}};
}
}  // namespace

class FakeEvaluator final : public Evaluator {
  public:
    explicit FakeEvaluator(std::shared_ptr<FakeDocument::Evaluation> e) : e_(std::move(e)) {}

    EvalResult<kv::Unit> send(const Json& value) override {
        if (e_->send_error_)
            return kv::Err<EvalError>{{EvalError::Kind::Communication, *e_->send_error_}};
        e_->received_.push_back(value);
        return kv::Unit{};
    }
    // The messages close only when the page drops the query, not when the script ends.
    std::optional<EvalResult<Json>> poll_message(const Waker& waker) override {
        if (!e_->messages_.empty()) {
            Json v = std::move(e_->messages_.front());
            e_->messages_.erase(e_->messages_.begin());
            return EvalResult<Json>(std::move(v));
        }
        if (e_->dropped_) return EvalResult<Json>(receive_error("Receive channel closed"));
        e_->wakers_.push_back(waker);
        return std::nullopt;
    }
    std::optional<EvalResult<Json>> poll_result(const Waker& waker) override {
        if (e_->result_ && !e_->result_taken_) {
            e_->result_taken_ = true;
            return *e_->result_;
        }
        if (e_->result_ || e_->dropped_) return EvalResult<Json>(receive_error("oneshot canceled"));
        e_->wakers_.push_back(waker);
        return std::nullopt;
    }

  private:
    std::shared_ptr<FakeDocument::Evaluation> e_;
};

void FakeDocument::Evaluation::wake() {
    auto wakers = std::move(wakers_);
    wakers_.clear();
    for (auto& w : wakers)
        w.wake();
}

// After the drop the query's slot is gone: whatever the page still sends is lost.
void FakeDocument::Evaluation::send(Json value) {
    if (dropped_) return;
    messages_.push_back(std::move(value));
    wake();
}

void FakeDocument::Evaluation::finish(Json result) {
    if (result_ || dropped_) return;
    result_ = EvalResult<Json>(std::move(result));
    wake();
}

// The page posts its error as a JSON value, which the shell passes on as compact JSON text.
void FakeDocument::Evaluation::fail(std::string page_error) {
    if (result_ || dropped_) return;
    result_ = EvalResult<Json>(receive_error(Json(std::move(page_error)).dump()));
    wake();
}

void FakeDocument::Evaluation::drop() {
    if (dropped_) return;
    dropped_ = true;
    wake();
}

Eval FakeDocument::evaluate(std::string script) {
    auto e = std::make_shared<Evaluation>();
    e->script_ = std::move(script);
    evaluations_.push_back(e);
    if (answer_) answer_(*e);
    return Eval(std::make_shared<FakeEvaluator>(e));
}

std::vector<std::string> FakeDocument::scripts() const {
    std::vector<std::string> out;
    for (const auto& e : evaluations_)
        out.push_back(e->script_);
    return out;
}

}  // namespace dravik::test
