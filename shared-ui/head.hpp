#pragma once
// The library's part of the window's page head, and its style sheets in the order the head links
// them (a later sheet wins over an earlier one). Any thread.
#include <span>
#include <string>
#include <string_view>

#include "dravik/assets.hpp"

namespace kv::shared_ui {

// "main" first, "window_overlay" last.
std::span<const dravik::Asset> library_sheets();
dravik::Asset library_font();

// "<style>", the font rule with `font_display` ("block" in the window), "</style>", then one
// link element per library sheet. The window appends the link of its own sheet.
std::string library_head(std::string_view font_display = "block");

}  // namespace kv::shared_ui
