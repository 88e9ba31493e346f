// Which GL renderers count as rasterizers on the CPU, by the names drivers give, and the answer
// kept across starts: used while the driver's print holds, asked again when it changes.
#include "desktop-shell/gl_renderer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "util/testing/scratch.hpp"

namespace kv::shell {
namespace {

TEST(GlRendererTest, SoftwareRasterizersAreToldFromHardwareDrivers) {
    struct Case {
        const char* renderer;
        bool software;
    };
    const Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Software Rasterizer", true},
        {"Mesa DRI swrast", true},
        {"Google SwiftShader", true},
        {"D3D12 (Microsoft Basic Render Driver)", true},
        // Hardware drivers, some naming the LLVM that compiles their shaders.
        {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
        {"virgl (AMD Radeon RX 6600)", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(software_renderer(c.renderer), c.software) << c.renderer;
}

// A probe that counts its calls and answers what it is told.
struct CountingProbe {
    std::optional<std::string> answer;
    int calls = 0;
    std::function<std::optional<std::string>()> fn() {
        return [this] {
            ++calls;
            return answer;
        };
    }
};

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(GlRendererTest, AKeptAnswerServesWhileTheDriverStaysAndIsAskedAgainWhenItChanges) {
    for (const std::optional<std::string>& found :
         {std::optional<std::string>("llvmpipe (LLVM 15.0.6, 256 bits)"),
          std::optional<std::string>()}) {
        SCOPED_TRACE(found.value_or("no renderer"));
        kv::test::ScratchDir dir;
        const auto file = dir.path() / "gl-renderer";
        CountingProbe probe{found};
        EXPECT_EQ(kept_renderer(file, "driver A", probe.fn()), found);
        EXPECT_EQ(kept_renderer(file, "driver A", probe.fn()), found);
        EXPECT_EQ(probe.calls, 1) << "the kept answer was not used";

        // Another driver: probed, and its answer replaces the old one.
        CountingProbe other{std::string("AMD Radeon RX 6600 (navi23)")};
        EXPECT_EQ(kept_renderer(file, "driver B", other.fn()), other.answer);
        EXPECT_EQ(kept_renderer(file, "driver B", other.fn()), other.answer);
        EXPECT_EQ(other.calls, 1);
        EXPECT_EQ(kept_renderer(file, "driver A", probe.fn()), found);
        EXPECT_EQ(probe.calls, 2) << "an answer kept for another driver was used";
    }
}

TEST(GlRendererTest, AKeptFileNotInItsFormIsIgnoredAndWrittenAnew) {
    kv::test::ScratchDir dir;
    const auto file = dir.path() / "gl-renderer";
    CountingProbe first{std::string("Mesa Intel(R) UHD Graphics 620 (KBL GT2)")};
    ASSERT_EQ(kept_renderer(file, "driver", first.fn()), first.answer);
    const std::string good = contents(file);
    ASSERT_FALSE(good.empty());

    const std::string no_end = good.substr(0, good.size() - 1);
    const std::string cases[] = {
        "",
        "\x00\x01garbage\xff",
        no_end,                                                 // cut short in its last line
        good.substr(0, good.find("renderer")),                  // the renderer's line gone
        good + "renderer second\n",                             // a line too many
        "gl-renderer 2" + good.substr(good.find('\n')),         // another form's heading
        good.substr(0, good.find("renderer")) + "renderer \n",  // an empty name
        good.substr(0, good.find("renderer")) + "llvmpipe\n",   // no "renderer " before it
    };
    for (const std::string& bad : cases) {
        SCOPED_TRACE(testing::PrintToString(bad));
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bad;
        CountingProbe probe{std::string("virgl (AMD Radeon RX 6600)")};
        EXPECT_EQ(kept_renderer(file, "driver", probe.fn()), probe.answer);
        EXPECT_EQ(probe.calls, 1);
        EXPECT_EQ(kept_renderer(file, "driver", probe.fn()), probe.answer);
        EXPECT_EQ(probe.calls, 1) << "the answer was not written anew";
    }

    // A folder where the file should be: nothing to read or write, the probe still answers.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    CountingProbe probe{std::string("softpipe")};
    EXPECT_EQ(kept_renderer(file, "driver", probe.fn()), probe.answer);
    EXPECT_EQ(kept_renderer(file, "driver", probe.fn()), probe.answer);
    EXPECT_EQ(probe.calls, 2);
}

// The print must stay the same from start to start, or nothing kept is ever used, and must
// follow the variables that pick another driver.
TEST(GlRendererTest, TheDriversPrintHoldsAndFollowsTheDriversChoice) {
    const char* old = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    const std::string saved = old ? old : "";
    ::unsetenv("LIBGL_ALWAYS_SOFTWARE");
    const std::string print = gl_driver_print();
    EXPECT_EQ(gl_driver_print(), print);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    const std::string software = gl_driver_print();
    if (old)
        ::setenv("LIBGL_ALWAYS_SOFTWARE", saved.c_str(), 1);
    else
        ::unsetenv("LIBGL_ALWAYS_SOFTWARE");
    EXPECT_NE(software, print);
}

}  // namespace
}  // namespace kv::shell
