#pragma once
// The program's icon, drawn by the program itself (no image files to ship or find): a teal tile
// with five white level bars. The tray and the desktop entries use it.
#include <array>
#include <string>

namespace kv::supervisor {

inline constexpr std::array<int, 4> kIconSizes = {16, 32, 48, 256};

// The icon at `size` × `size` pixels (1 to 1024) as a PNG of 8-bit RGBA.
std::string icon_png(int size);

}  // namespace kv::supervisor
