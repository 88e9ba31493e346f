#include "desktop-shell/gl_renderer.hpp"

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/files.hpp"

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

// The one answer of the process, found on the first caller's thread or on start_gl_renderer's.
struct Answer {
    std::mutex mutex;
    std::optional<std::filesystem::path> file;
    std::optional<std::shared_future<std::optional<std::string>>> found;
};

Answer& answer() {
    static Answer a;
    return a;
}

// The finding, made once; `own_thread` runs it on a new thread where one can be started.
std::shared_future<std::optional<std::string>> find(bool own_thread) {
    Answer& a = answer();
    std::packaged_task<std::optional<std::string>()> task;
    std::shared_future<std::optional<std::string>> found;
    {
        std::lock_guard lock(a.mutex);
        if (a.found) return *a.found;
        task = std::packaged_task<std::optional<std::string>()>([file = a.file] {
            return file ? kept_renderer(*file, gl_driver_print(), probe) : probe();
        });
        found = task.get_future().share();
        a.found = found;
    }
    if (own_thread) {
        try {
            std::thread(std::move(task)).detach();
            return found;
        } catch (const std::system_error&) {
            // No thread to spare: the caller finds it.
        }
    }
    task();
    return found;
}

constexpr std::string_view kHeading = "gl-renderer 1\n";

std::string print_hash(std::string_view print) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : print)
        h = (h ^ c) * 0x100000001b3ull;
    return fmt::format("{:016x}", h);
}

// The answer a kept file holds for `hash`: the renderer, none for a kept "none", and nothing
// when the file holds no answer for it.
std::optional<std::optional<std::string>> read_kept(const std::filesystem::path& file,
                                                    std::string_view hash) {
    auto bytes = read_regular_file(file, 4096);
    if (!bytes) return std::nullopt;
    std::string_view rest = *bytes;
    auto line = [&rest]() -> std::optional<std::string_view> {
        const auto end = rest.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        const auto taken = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        return taken;
    };
    if (!rest.starts_with(kHeading)) return std::nullopt;
    rest.remove_prefix(kHeading.size());
    const auto driver = line();
    const auto renderer = line();
    if (!driver || !renderer || !rest.empty() || *driver != "driver " + std::string(hash))
        return std::nullopt;
    if (*renderer == "none") return std::optional<std::string>{};
    constexpr std::string_view kName = "renderer ";
    if (!renderer->starts_with(kName) || renderer->size() == kName.size()) return std::nullopt;
    return std::optional<std::string>(std::string(renderer->substr(kName.size())));
}

void add_file(std::string& print, const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    print += fmt::format("{} {} {}.{:09}\n", path.string(), st.st_size, st.st_mtim.tv_sec,
                         st.st_mtim.tv_nsec);
}

}  // namespace

std::optional<std::string> gl_renderer() {
    return find(false).get();
}

void keep_gl_renderer_in(std::filesystem::path file) {
    Answer& a = answer();
    std::lock_guard lock(a.mutex);
    if (!a.found) a.file = std::move(file);
}

void start_gl_renderer() {
    (void)find(true);
}

std::string gl_driver_print() {
    namespace fs = std::filesystem;
    std::string print;
    std::array<char, 256> host{};
    if (::gethostname(host.data(), host.size() - 1) == 0)
        print += "host " + std::string(host.data()) + "\n";
    // Mesa's and the GL vendor library's choices of driver, and the libraries found first.
    for (const char* name :
         {"LIBGL_ALWAYS_SOFTWARE", "GALLIUM_DRIVER", "MESA_LOADER_DRIVER_OVERRIDE",
          "LIBGL_DRIVERS_PATH", "DRI_PRIME", "__EGL_VENDOR_LIBRARY_FILENAMES",
          "__EGL_VENDOR_LIBRARY_DIRS", "EGL_PLATFORM", "LD_LIBRARY_PATH", "LD_PRELOAD"}) {
        if (const char* value = std::getenv(name)) print += fmt::format("{}={}\n", name, value);
    }
    // The GPUs, each with the kernel driver that serves it.
    std::error_code ec;
    std::vector<std::string> devices;
    for (const auto& e : fs::directory_iterator("/sys/class/drm", ec)) {
        const auto name = e.path().filename().string();
        if (!name.starts_with("renderD")) continue;
        const auto driver = fs::read_symlink(e.path() / "device" / "driver", ec);
        devices.push_back(name + " " + driver.filename().string());
    }
    std::sort(devices.begin(), devices.end());
    for (const auto& d : devices)
        print += d + "\n";
    // A driver installed, updated or removed renames files in these folders, and a library's
    // install runs the linker's cache again.
    add_file(print, "/etc/ld.so.cache");
    for (const char* folder : {"/usr/share/glvnd/egl_vendor.d", "/etc/glvnd/egl_vendor.d",
                               "/usr/lib/dri", "/usr/lib64/dri", "/usr/local/lib/dri"})
        add_file(print, folder);
    std::vector<fs::path> multiarch;
    for (const auto& e : fs::directory_iterator("/usr/lib", ec))
        if (e.path().filename().string().find("-linux-") != std::string::npos)
            multiarch.push_back(e.path() / "dri");
    std::sort(multiarch.begin(), multiarch.end());
    for (const auto& folder : multiarch)
        add_file(print, folder);
    return print;
}

std::optional<std::string> kept_renderer(const std::filesystem::path& file, std::string_view print,
                                         const std::function<std::optional<std::string>()>& probe) {
    const std::string hash = print_hash(print);
    if (auto kept = read_kept(file, hash)) return *kept;
    auto renderer = probe();
    // A name is one line of text; any other is used but not kept.
    if (renderer && (renderer->empty() || renderer->find('\n') != std::string::npos))
        return renderer;
    std::string text(kHeading);
    text += "driver " + hash + "\n";
    text += renderer ? "renderer " + *renderer + "\n" : std::string("none\n");
    (void)write_atomic(file, text);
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
