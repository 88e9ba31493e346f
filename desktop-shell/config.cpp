#include "desktop-shell/config.hpp"

#include <cstdlib>

namespace kv::shell {

Response Response::text(unsigned status, std::string_view body) {
    return Response{status, {}, std::vector<std::uint8_t>(body.begin(), body.end())};
}

void Responder::respond(Response response) {
    if (!state_ || !state_->sink) return;
    auto sink = std::move(state_->sink);
    state_->sink = nullptr;
    sink(std::move(response));
}

Responder::State::~State() {
    if (sink) sink(Response::text(500, "Internal Server Error"));
}

Config::Config() {
    // Read and let go: always-on-top stays off whatever the environment says.
    (void)std::getenv("DRAVIK_ALWAYS_ON_TOP");
}

Config& Config::set_window(WindowAttributes attributes) {
    window_ = std::move(attributes);
    if (!window_.decorations && std::holds_alternative<DefaultMenu>(menu_)) menu_ = NoMenu{};
    return *this;
}

Config& Config::set_menu(MenuChoice menu) {
    if (window_.decorations) menu_ = std::move(menu);
    return *this;
}

}  // namespace kv::shell
