#include "dravik/testing/fake_mounted_element.hpp"

#include <string>

namespace dravik::test {

struct FakeMountedElement::Request {
    std::optional<MountedResult<Rect>> result;
    std::vector<Waker> wakers;
};

namespace {

template <class T>
Task<MountedResult<T>> ready(MountedResult<T> value) {
    co_return value;
}

}  // namespace

std::size_t FakeMountedElement::pending() const {
    std::size_t n = 0;
    for (const auto& r : requests_)
        if (!r->result) ++n;
    return n;
}

void FakeMountedElement::answer_next(Rect rect) {
    for (std::size_t i = 0; i < requests_.size(); ++i) {
        if (!requests_[i]->result) return settle(i, rect);
    }
    dravik::fail("FakeMountedElement: answer_next with no request pending");
}

void FakeMountedElement::settle(std::size_t request, MountedResult<Rect> result) {
    if (request >= requests_.size())
        dravik::fail("FakeMountedElement: no client_rect request " + std::to_string(request));
    auto& r = *requests_[request];
    if (r.result)
        dravik::fail("FakeMountedElement: client_rect request " + std::to_string(request) +
                     " answered twice");
    r.result = std::move(result);
    auto wakers = std::move(r.wakers);
    for (auto& w : wakers)
        w.wake();
}

Task<MountedResult<Rect>> FakeMountedElement::client_rect() {
    auto request = std::make_shared<Request>();
    if (at_once_) request->result = *at_once_;
    requests_.push_back(request);
    return wait_for(std::move(request));
}

// A cancelled waiter leaves its waker behind; waking it then does nothing.
Task<MountedResult<Rect>> FakeMountedElement::wait_for(std::shared_ptr<Request> request) {
    for (;;) {
        if (request->result) co_return *request->result;
        request->wakers.push_back(Waker::current());
        co_await Park{};
    }
}

Task<MountedResult<ScrollOffset>> FakeMountedElement::scroll_offset() {
    return ready(scroll_offset_answer);
}

Task<MountedResult<SizePair>> FakeMountedElement::scroll_size() {
    return ready(scroll_size_answer);
}

Task<MountedResult<kv::Unit>> FakeMountedElement::scroll_to(ScrollToOptions) {
    return ready(MountedResult<kv::Unit>(kv::Unit{}));
}

Task<MountedResult<kv::Unit>> FakeMountedElement::scroll(double, double, ScrollBehavior) {
    return ready(MountedResult<kv::Unit>(kv::Unit{}));
}

Task<MountedResult<kv::Unit>> FakeMountedElement::set_focus(bool focus) {
    focus_calls.push_back(focus);
    return ready(MountedResult<kv::Unit>(kv::Unit{}));
}

}  // namespace dravik::test
