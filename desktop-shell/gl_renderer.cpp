#include "desktop-shell/gl_renderer.hpp"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace kv::shell {

namespace {

bool has_extension(const char* list, std::string_view name) {
    if (!list) return false;
    for (std::string_view rest(list); !rest.empty();) {
        const auto end = std::min(rest.find(' '), rest.size());
        if (rest.substr(0, end) == name) return true;
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return false;
}

// A surfaceless display on the driver's first device: the one WebKit renders its buffers with,
// and it needs no window system. Mesa's drivers have it; others answer none.
std::optional<std::string> probe() {
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!has_extension(client, "EGL_EXT_platform_base") ||
        !has_extension(client, "EGL_MESA_platform_surfaceless"))
        return std::nullopt;
    EGLDisplay display =
        eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY) return std::nullopt;
    EGLint major = 0, minor = 0;
    if (!eglInitialize(display, &major, &minor)) return std::nullopt;
    std::optional<std::string> renderer;
    // No configuration is needed for a context that never draws; a software driver's surfaceless
    // display offers none at all.
    EGLConfig config = EGL_NO_CONFIG_KHR;
    EGLint configs = 0;
    const std::array<EGLint, 3> config_wanted{EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
    const bool configured =
        has_extension(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_no_config_context") ||
        (eglChooseConfig(display, config_wanted.data(), &config, 1, &configs) && configs == 1);
    if (configured && eglBindAPI(EGL_OPENGL_ES_API)) {
        const std::array<EGLint, 3> context_wanted{EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        EGLContext context =
            eglCreateContext(display, config, EGL_NO_CONTEXT, context_wanted.data());
        if (context != EGL_NO_CONTEXT) {
            if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
                if (const auto* name = glGetString(GL_RENDERER))
                    renderer = std::string(reinterpret_cast<const char*>(name));
                eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            }
            eglDestroyContext(display, context);
        }
    }
    // The display is this probe's own: a software driver's threads go with it.
    eglTerminate(display);
    return renderer;
}

}  // namespace

std::optional<std::string> gl_renderer() {
    static const std::optional<std::string> renderer = probe();
    return renderer;
}

bool software_renderer(std::string_view renderer) {
    std::string lower(renderer);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Mesa's llvmpipe, softpipe and the old swrast ("Software Rasterizer"), Google's SwiftShader,
    // and the software adapter a Windows host hands to WSL. A hardware driver's name may carry
    // "LLVM" (its shader compiler): that alone says nothing.
    constexpr std::array<std::string_view, 6> kSoftware{"llvmpipe",    "softpipe",
                                                        "swrast",      "software rasterizer",
                                                        "swiftshader", "basic render driver"};
    return std::any_of(kSoftware.begin(), kSoftware.end(), [&](std::string_view name) {
        return lower.find(name) != std::string::npos;
    });
}

}  // namespace kv::shell
