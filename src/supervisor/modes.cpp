#include "supervisor/modes.hpp"

#include "util/process.hpp"

namespace kv::supervisor {

ModeChoice choose_mode(std::span<const std::string> argv) {
    if (has_arg_in(argv, "--engine")) {
        if (has_arg_in(argv, "--supervise")) return {Mode::Supervisor, "karvelt-supervisor"};
        return {Mode::Engine, "karvelt-engine"};
    }
    if (has_arg_in(argv, "--web")) return {Mode::Web, "karvelt-web"};
    return {Mode::Window, "karvelt-ui"};
}

}  // namespace kv::supervisor
