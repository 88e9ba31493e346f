#include "ui/plot/ids.hpp"

namespace kv::ui::plot {
namespace {

std::string numbered(std::string_view prefix, std::uint64_t n) {
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

}  // namespace

std::string stored_mag_id(std::uint64_t id) {
    return numbered("tf-stored-mag-", id);
}
std::string stored_phase_id(std::uint64_t id) {
    return numbered("tf-stored-phase-", id);
}
std::string xover_id(std::uint64_t id) {
    return numbered("tf-xover-", id);
}
std::string fill_id(std::size_t cell) {
    return numbered("tf-fill-", cell);
}

}  // namespace kv::ui::plot
