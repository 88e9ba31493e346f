#pragma once
// Files served to the page from the folder "assets" beside the executable. A registration is
// fixed at build time (see dravik_add_assets in dravik/cmake/assets.cmake); a handle refers to
// one registration and compares by identity. The served names of every registered file form one
// process-wide table, which is all the shell serves from that folder.
#include <span>
#include <string>
#include <string_view>

namespace dravik {

struct AssetRegistration {
    std::string_view source_path;  // in the library's asset folder
    std::string_view served_name;  // stem, "-", content hash, extension
};

class Asset {
  public:
    constexpr explicit Asset(const AssetRegistration& registration)
        : registration_(&registration) {}
    // "/assets/" and the served name (a leading "/" of the name dropped).
    std::string url() const;
    const AssetRegistration& registration() const { return *registration_; }
    friend bool operator==(Asset a, Asset b) { return a.registration_ == b.registration_; }

  private:
    const AssetRegistration* registration_;
};

inline bool prop_same(Asset a, Asset b) {
    return a == b;
}

// Adds served names to the process-wide table; the generated header calls it while the program
// starts. Any thread; the names must live for the whole process.
bool register_served_assets(std::span<const std::string_view> served_names);
// A name the table holds, compared exactly.
bool is_served_asset(std::string_view served_name);

}  // namespace dravik
