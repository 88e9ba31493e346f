#pragma once
// The GL renderer the web view would paint with. WebKit paints and composites the page through
// GL; where that GL is a software rasterizer (no GPU, a virtual machine, a virtual display) the
// emulated GPU costs the web content process several times what painting on the CPU costs (the
// live plots took 50-80 % of a core that way, under 10 % painted on the CPU), so the window turns
// accelerated compositing off there and leaves it as WebKit sets it everywhere else.
//
// Probing loads the driver and makes a context: over a second with llvmpipe, all of it before
// the web view can be made. The window keeps the answer in its settings folder under a print of
// the machine's driver and asks the driver again only when that print changes.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kv::shell {

// The renderer's name as GL gives it ("llvmpipe (LLVM 15.0.6, 256 bits)"), from a context of its
// own on the machine's GL driver, or from the kept answer (see keep_gl_renderer_in); none where
// no such context can be made. Found once per process; any thread.
std::optional<std::string> gl_renderer();

// Where gl_renderer keeps its answer across starts. Takes effect only before its first call.
void keep_gl_renderer_in(std::filesystem::path file);

// Finds gl_renderer's answer on a thread of its own, so that its first caller waits less.
void start_gl_renderer();

// Whether `renderer` names a rasterizer that runs on the CPU.
bool software_renderer(std::string_view renderer);

// A print of what picks and makes this machine's GL driver, cheap to take (no driver is
// loaded): the host, the variables that steer the driver's choice, the render devices and
// their kernel drivers, and when the driver's folders and the linker's cache last changed.
// An updated or another driver gives another print.
std::string gl_driver_print();

// The answer `file` keeps for `print`, else `probe`'s, which is then kept there for `print`.
// A file that cannot be read or is not in the form written here counts as no answer; one that
// cannot be written leaves the answer unkept.
std::optional<std::string> kept_renderer(const std::filesystem::path& file, std::string_view print,
                                         const std::function<std::optional<std::string>()>& probe);

}  // namespace kv::shell
