#pragma once
// A mounted element for component tests, in place of the shell's element handle. Each
// `client_rect()` is one request, recorded when it is asked (as the shell sends its script during
// the call); the test answers requests by their number in any order, later or never, or sets an
// answer that every request gets at once. The other operations answer at once with the values
// set below. Single-threaded, like the runtime it serves.
//
//   auto el = std::make_shared<FakeMountedElement>();
//   app.dispatch("mounted", id, MountedData{el});
//   el->answer(0, FakeMountedElement::rect(10, 20, 200, 30));  // the first request
//   el->fail(1);                                                // the second one fails
//   el->answer_at_once(FakeMountedElement::rect(0, 0, 222, 22)); // every later one
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "dravik/events.hpp"

namespace dravik::test {

class FakeMountedElement final : public MountedElement {
  public:
    explicit FakeMountedElement(ElementId id = 1) : id_(id) {}

    static Rect rect(double x, double y, double width, double height) {
        return Rect{{x, y}, {width, height}};
    }

    // ---- client_rect
    // Requests asked so far, answered or not; numbered from 0 in the order asked.
    std::size_t requests() const { return requests_.size(); }
    // Requests not answered yet.
    std::size_t pending() const;
    // Answers one request; answering a request twice stops the test run.
    void answer(std::size_t request, Rect rect) { settle(request, rect); }
    void fail(std::size_t request, MountedError error = {}) { settle(request, kv::Err(error)); }
    // Answers the oldest request still pending.
    void answer_next(Rect rect);
    // From now on every new request is answered when asked; requests already pending stay so.
    void answer_at_once(Rect rect) { at_once_ = MountedResult<Rect>(rect); }
    void fail_at_once(MountedError error = {}) { at_once_ = MountedResult<Rect>(kv::Err(error)); }
    // Back to holding new requests until they are answered.
    void hold() { at_once_.reset(); }

    // ---- The other operations, answered at once
    MountedResult<ScrollOffset> scroll_offset_answer = ScrollOffset{};
    MountedResult<SizePair> scroll_size_answer = SizePair{};
    // The arguments of every set_focus call, in order.
    std::vector<bool> focus_calls;

    ElementId id() const override { return id_; }
    Task<MountedResult<ScrollOffset>> scroll_offset() override;
    Task<MountedResult<SizePair>> scroll_size() override;
    Task<MountedResult<Rect>> client_rect() override;
    Task<MountedResult<kv::Unit>> scroll_to(ScrollToOptions options) override;
    Task<MountedResult<kv::Unit>> scroll(double x, double y, ScrollBehavior behavior) override;
    Task<MountedResult<kv::Unit>> set_focus(bool focus) override;

  private:
    struct Request;
    void settle(std::size_t request, MountedResult<Rect> result);
    static Task<MountedResult<Rect>> wait_for(std::shared_ptr<Request> request);

    ElementId id_;
    std::optional<MountedResult<Rect>> at_once_;
    std::vector<std::shared_ptr<Request>> requests_;
};

}  // namespace dravik::test
