#include "dravik/assets.hpp"

namespace dravik {

std::string Asset::url() const {
    std::string_view name = registration_->served_name;
    while (!name.empty() && name.front() == '/')
        name.remove_prefix(1);
    return "/assets/" + std::string(name);
}

}  // namespace dravik
