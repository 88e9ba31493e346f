#include "dravik/detail/context.hpp"

#include <string>

namespace dravik::detail {

void no_dom(std::string_view what) {
    fail(std::string(what) + " needs a running VirtualDom on this thread");
}

}  // namespace dravik::detail
