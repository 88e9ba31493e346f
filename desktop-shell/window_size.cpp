#include "desktop-shell/window_size.hpp"

#include <algorithm>

namespace kv::shell {

FittedSize fit_to_work_area(const WindowAttributes& attributes, Size work, int bar_height) {
    FittedSize out{attributes.inner_size.value_or(Size{800, 600}), attributes.min_inner_size,
                   false};
    if (!attributes.min_inner_floor || work.width <= 0 || work.height <= 0) return out;
    const Size floor = *attributes.min_inner_floor;
    const Size room{work.width, std::max(work.height - bar_height, 0)};
    if (out.inner.width > room.width || out.inner.height > room.height) {
        out.inner = Size{std::max(std::min(out.inner.width, room.width), floor.width),
                         std::max(std::min(out.inner.height, room.height), floor.height)};
        out.maximize = true;
    }
    if (out.min_inner) {
        out.min_inner->width = std::max(std::min(out.min_inner->width, room.width),
                                        std::min(floor.width, out.min_inner->width));
        out.min_inner->height = std::max(std::min(out.min_inner->height, room.height),
                                         std::min(floor.height, out.min_inner->height));
    }
    return out;
}

}  // namespace kv::shell
