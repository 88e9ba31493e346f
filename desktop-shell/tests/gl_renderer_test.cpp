// Which GL renderers count as rasterizers on the CPU, by the names drivers give.
#include "desktop-shell/gl_renderer.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kv::shell
