#pragma once
// The document of component tests, in place of the shell's page. Single-threaded, like the
// runtime it serves.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravik/document.hpp"

namespace dravik::test {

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
        // From now on every value the component sends fails with this text, as a send to a
        // page that has gone does.
        void fail_sends(std::string error) { send_error_ = std::move(error); }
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
        std::optional<std::string> send_error_;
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

}  // namespace dravik::test
