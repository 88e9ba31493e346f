#include "dravik/assets.hpp"

#include <mutex>
#include <set>

namespace dravik {

std::string Asset::url() const {
    std::string_view name = registration_->served_name;
    while (!name.empty() && name.front() == '/')
        name.remove_prefix(1);
    return "/assets/" + std::string(name);
}

namespace {

struct ServedTable {
    std::mutex mutex;
    std::set<std::string_view, std::less<>> names;
};

ServedTable& served_table() {
    static ServedTable table;
    return table;
}

}  // namespace

bool register_served_assets(std::span<const std::string_view> served_names) {
    auto& table = served_table();
    std::lock_guard lock(table.mutex);
    for (auto name : served_names)
        table.names.insert(name);
    return true;
}

bool is_served_asset(std::string_view served_name) {
    auto& table = served_table();
    std::lock_guard lock(table.mutex);
    return table.names.contains(served_name);
}

}  // namespace dravik
