#pragma once
// Names as the window shows them and writes them into text files. A name may hold line breaks
// and other control characters (a project file can carry any); they are taken out where a name
// is shown or written, while the project keeps the name as stored. Any thread.
#include <string>
#include <string_view>

namespace kv::ui::panels {

// `name` without its control characters (C0, DEL, C1): a line break, tab or the line and
// paragraph separators become one space, the others go. Bytes that are not UTF-8 pass as they
// are.
std::string shown_name(std::string_view name);

// What a screen reader calls one of the controls every source has (a strip card's, an EQ card's):
// the shown source name, then the control with a leading capitalised word lowered, so the two
// read as one phrase ("Sub", "Gain dB": "Sub gain dB"; "Sub", "HP Hz": "Sub HP Hz").
std::string source_control_name(std::string_view source, std::string_view control);

}  // namespace kv::ui::panels
