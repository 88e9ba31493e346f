#include "dravik/detail/context.hpp"

#include <string>

namespace dravik::detail {

thread_local Context tl_context;
Context& context() {
    return tl_context;
}

VirtualDom& current_dom_checked(std::string_view what) {
    VirtualDom* dom = context().dom;
    if (!dom) fail(std::string(what) + " needs a running VirtualDom on this thread");
    return *dom;
}

}  // namespace dravik::detail
