// The library's assets: every served name placed beside the executable with its content's hash,
// the head text, and two registrations of one file.
#include "shared-ui/head.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sodium.h>

#include "second_registration.hpp"
#include "shared-ui/library_assets.hpp"

namespace kv::shared_ui {
namespace {

namespace fs = std::filesystem;

// On Linux /proc/self/exe links to the running program, so the folder is found whatever the
// working directory is.
fs::path beside_executable() {
    return fs::read_symlink("/proc/self/exe").parent_path() / "assets";
}

// Binary mode keeps the bytes as they are for hashing. A file that cannot be opened reads as
// empty, so the test below asserts existence first.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The first 8 of the 32 hash bytes, high half first, make 16 lower-case digits: a byte 0x3f
// becomes "3f".
std::string sha256_hex16(const std::string& bytes) {
    unsigned char hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < 8; ++i) {
        hex += digits[hash[i] >> 4];
        hex += digits[hash[i] & 15];
    }
    return hex;
}

TEST(AssetsTest, EveryServedFileIsBesideTheExecutableUnderItsHash) {
    // The fixed count keeps the loop from passing over an empty or shortened list; adding or
    // removing a served file means changing it.
    ASSERT_EQ(assets::served_names.size(), 23u);
    const std::string stems[] = {"InterVariable", "main",  "window_overlay",
                                 "chevron-down",  "minus", "plus"};
    for (auto name : assets::served_names) {
        const fs::path file = beside_executable() / name;
        ASSERT_TRUE(fs::exists(file)) << name;
        const std::string bytes = read(file);
        const std::string served(name);
        // The last dash is used because a stem may hold dashes itself. In
        // "chevron-down-0123456789abcdef.svg" the dash is at 12 and the dot at 29, leaving 29 - 12
        // - 1 = 16 characters of hash.
        const auto dash = served.rfind('-');
        const auto dot = served.rfind('.');
        EXPECT_EQ(served.substr(dash + 1, dot - dash - 1), sha256_hex16(bytes)) << name;
        EXPECT_TRUE(dravik::is_served_asset(name)) << name;
    }
    // The sheets and icons are the ones kept in the library's folder.
    EXPECT_EQ(read(beside_executable() / fs::path(assets::plus_registration.served_name)),
              read(fs::path(KV_SHARED_UI_ASSETS) / "icons/plus.svg"));
    // The font is a woff2 ("wOF2") with its licence beside it.
    EXPECT_EQ(read(beside_executable() / fs::path(assets::InterVariable_registration.served_name))
                  .substr(0, 4),
              "wOF2");
    EXPECT_TRUE(fs::exists(beside_executable() / "InterVariable-LICENSE.txt"));
    EXPECT_EQ(assets::InterVariable_registration.source_path, "fonts/InterVariable.woff2");
    EXPECT_EQ(assets::chevron_down_registration.source_path, "icons/chevron-down.svg");
}

TEST(AssetsTest, TheHeadHasTheFontRuleThenTheSheetsInOrder) {
    auto link = [](dravik::Asset a) {
        return "<link rel=\"stylesheet\" href=\"" + a.url() + "\">";
    };
    // Addresses come from the asset handles, since they contain content hashes that change with
    // the files.
    std::string expected = "<style>@font-face { font-family: 'Inter'; src: url('" +
                           assets::InterVariable.url() +
                           "') format('woff2'); font-weight: 100 900; font-style: normal; "
                           "font-display: block; }</style>";
    // Order counts: between rules of equal specificity the later sheet wins. The whole text is
    // compared, so a swapped, missing or extra sheet fails.
    for (auto sheet :
         {assets::main, assets::light, assets::dark, assets::button, assets::tooltip, assets::grid,
          assets::stepper, assets::dropdown, assets::slider, assets::meter, assets::focus_overlay,
          assets::alert, assets::waveform, assets::tabs, assets::popup_button, assets::context_menu,
          assets::notifications, assets::eq_editor, assets::window_overlay})
        expected += link(sheet);
    EXPECT_EQ(library_head(), expected);
    EXPECT_EQ(library_sheets().size(), 19u);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(assets::main.url().rfind("/assets/main-", 0), 0u);
}

TEST(AssetsTest, TwoRegistrationsOfOneFileGiveOneAddressAndTwoHandles) {
    // The address is the same for both registrations, yet equality tells them apart, so equal
    // addresses do not imply equal handles.
    EXPECT_EQ(second_registration::chevron_down.url(), assets::chevron_down.url());
    EXPECT_FALSE(second_registration::chevron_down == assets::chevron_down);
    EXPECT_TRUE(assets::chevron_down == assets::chevron_down);
}

}  // namespace
}  // namespace kv::shared_ui
