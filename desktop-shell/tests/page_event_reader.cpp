// page_event_reader: reads event texts as the page sends them, one JSON text a line on stdin, and
// answers each on a line of stdout: {"kind": "<kind>", "name", "element", "bubbles"} when the
// shell's reader takes it, {"error": "<why>"} when it does not. The engine event tests drive it.
#include <iostream>
#include <string>

#include "desktop-shell/page_event.hpp"

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        kv::shell::Json answer;
        auto json = kv::shell::parse_strict_json(line);
        if (!json) {
            answer["error"] = json.error();
        } else if (auto event = kv::shell::read_page_event(*json); !event) {
            answer["error"] = event.error();
        } else {
            const auto kind = static_cast<dravik::EventKind>(event->data.index());
            answer["kind"] = std::string(dravik::kind_name(kind));
            answer["name"] = event->name;
            answer["element"] = event->element;
            answer["bubbles"] = event->bubbles;
        }
        std::cout << answer.dump(-1, ' ', false, kv::shell::Json::error_handler_t::replace) << '\n';
    }
    return 0;
}
