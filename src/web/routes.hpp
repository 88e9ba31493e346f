#pragma once
// The three fixed answers of the web remote, held in the executable: the protocol number, the
// web-app manifest and the app icon. They need no page folder and no request data; any thread.
#include <string_view>

namespace kv::web {

struct FixedAnswer {
    std::string_view content_type;
    std::string_view body;
};

// "/version": the engine protocol number as decimal text.
FixedAnswer web_version();
// "/manifest.json": the web-app manifest that lets a browser install the page full screen.
FixedAnswer web_manifest();
// "/icon.png": a 1024 x 1024 RGBA PNG, made once on first use.
FixedAnswer web_icon();

}  // namespace kv::web
