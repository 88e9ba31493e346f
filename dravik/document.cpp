#include "dravik/document.hpp"

#include "dravik/runtime.hpp"

namespace dravik {

Task<EvalResult<Json>> Eval::recv() const {
    auto evaluator = evaluator_;
    for (;;) {
        if (auto r = evaluator->poll_message(Waker::current())) co_return std::move(*r);
        co_await Park{};
    }
}

Task<EvalResult<Json>> Eval::join() const {
    auto evaluator = evaluator_;
    for (;;) {
        if (auto r = evaluator->poll_result(Waker::current())) co_return std::move(*r);
        co_await Park{};
    }
}

void Document::set_title(std::string) {}

namespace {
class NoDocumentEvaluator final : public Evaluator {
  public:
    EvalResult<kv::Unit> send(const Json&) override { return error(); }
    std::optional<EvalResult<Json>> poll_message(const Waker&) override { return error(); }
    std::optional<EvalResult<Json>> poll_result(const Waker&) override { return error(); }

  private:
    static kv::Err<EvalError> error() {
        return {{EvalError::Kind::NoDocument, "no document to evaluate scripts in"}};
    }
};
}  // namespace

Eval eval(std::string script) {
    auto* dom = VirtualDom::current();
    if (!dom || !dom->document()) return Eval(std::make_shared<NoDocumentEvaluator>());
    return dom->document()->evaluate(std::move(script));
}

}  // namespace dravik
