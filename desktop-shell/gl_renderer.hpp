#pragma once
// The GL renderer the web view would paint with. WebKit paints and composites the page through
// GL; where that GL is a software rasterizer (no GPU, a virtual machine, a virtual display) the
// emulated GPU costs the web content process several times what painting on the CPU costs (the
// live plots took 50-80 % of a core that way, under 10 % painted on the CPU), so the window turns
// accelerated compositing off there and leaves it as WebKit sets it everywhere else.
#include <optional>
#include <string>
#include <string_view>

namespace kv::shell {

// The renderer's name as GL gives it ("llvmpipe (LLVM 15.0.6, 256 bits)"), from a context of its
// own on the machine's GL driver; none where no such context can be made. Probes once per
// process (loading the driver takes some tens of milliseconds) and keeps the answer; any thread.
std::optional<std::string> gl_renderer();

// Whether `renderer` names a rasterizer that runs on the CPU.
bool software_renderer(std::string_view renderer);

}  // namespace kv::shell
