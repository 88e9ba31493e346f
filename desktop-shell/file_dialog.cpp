#include "desktop-shell/file_dialog.hpp"

#include <gtk/gtk.h>

#include <fmt/format.h>

#include "desktop-shell/app.hpp"
#include "desktop-shell/mime.hpp"
#include "desktop-shell/native_files.hpp"
#include "desktop-shell/page_event.hpp"
#include "log/log.hpp"
#include "util/base64.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace kv::shell {

namespace {

using Ordered = nlohmann::ordered_json;

spdlog::logger& protocol_log() {
    static spdlog::logger& logger = log::log_target("dravik_desktop::protocol");
    return logger;
}

// The members of one object, read strictly.
class Members {
  public:
    Members(const Json& v, std::string_view what, std::string& error)
        : v_(v), what_(what), error_(error) {
        if (!v.is_object() && error_.empty())
            error_ = fmt::format("invalid type: expected {}", what_);
    }
    const Json* get(const char* key, bool required) {
        if (!error_.empty() || !v_.is_object()) return nullptr;
        auto it = v_.find(key);
        if (it == v_.end()) {
            if (required) error_ = fmt::format("missing field `{}` in {}", key, what_);
            return nullptr;
        }
        return &*it;
    }
    template <class T>
    void read(const char* key, T& out) {
        const Json* m = get(key, true);
        if (!m) return;
        bool fits = false;
        if constexpr (std::is_same_v<T, bool>)
            fits = m->is_boolean();
        else if constexpr (std::is_same_v<T, std::string>)
            fits = m->is_string();
        else
            fits = m->is_number_unsigned();
        if (!fits) {
            error_ = fmt::format("invalid type for `{}` in {}", key, what_);
            return;
        }
        out = m->get<T>();
    }

  private:
    const Json& v_;
    std::string_view what_;
    std::string& error_;
};

void read_entry(const Json& v, FormEntry& entry, std::string& error) {
    Members m(v, "FormEntry", error);
    m.read("key", entry.key);
    if (const Json* text = m.get("text", false); text && !text->is_null()) {
        if (!text->is_string()) {
            error = "invalid type for `text` in FormEntry";
            return;
        }
        entry.text = text->get<std::string>();
    }
    const Json* file = m.get("file", false);
    if (!file || file->is_null() || !error.empty()) return;
    FileEntry f;
    Members fm(*file, "FileEntry", error);
    fm.read("path", f.path);
    fm.read("size", f.size);
    fm.read("last_modified", f.last_modified);
    if (const Json* type = fm.get("content_type", false); type && !type->is_null()) {
        if (!type->is_string()) {
            error = "invalid type for `content_type` in FileEntry";
            return;
        }
        f.content_type = type->get<std::string>();
    }
    if (const Json* bytes = fm.get("contents", false); bytes && !bytes->is_null()) {
        std::vector<std::uint8_t> out;
        if (bytes->is_array())
            for (const auto& b : *bytes) {
                if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
                    error = "invalid byte in `contents` of FileEntry";
                    return;
                }
                out.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
            }
        else
            error = "invalid type for `contents` in FileEntry";
        f.contents = std::move(out);
    }
    if (error.empty()) entry.file = std::move(f);
}

Ordered entry_json(const FormEntry& e) {
    Ordered out = Ordered::object();
    out["key"] = e.key;
    out["text"] = e.text ? Ordered(*e.text) : Ordered(nullptr);
    if (!e.file) {
        out["file"] = nullptr;
        return out;
    }
    Ordered f = Ordered::object();
    f["path"] = e.file->path;
    f["size"] = e.file->size;
    f["last_modified"] = e.file->last_modified;
    f["content_type"] = e.file->content_type ? Ordered(*e.file->content_type) : Ordered(nullptr);
    f["contents"] = e.file->contents ? Ordered(*e.file->contents) : Ordered(nullptr);
    out["file"] = std::move(f);
    return out;
}

Response json_response(const std::string& body) {
    Response r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body.assign(body.begin(), body.end());
    return r;
}

std::string_view header(const Request& request, std::string_view name) {
    for (const auto& [key, value] : request.headers)
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            }))
            return value;
    return {};
}

bool has_header(const Request& request, std::string_view name) {
    for (const auto& [key, value] : request.headers)
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            }))
            return true;
    return false;
}

kv::Result<FileDialogRequest> decode_route(const Request& request) {
    if (!has_header(request, "x-dravik-data"))
        return kv::Err{std::string("Failed to get x-dravik-data header")};
    auto bytes = base64::decode(header(request, "x-dravik-data"));
    if (!bytes)
        return kv::Err{"Failed to decode x-dravik-data header from base64: " + bytes.error()};
    auto read = read_file_dialog_request(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!read) return kv::Err{"Failed to parse x-dravik-data header as JSON: " + read.error()};
    return read;
}

}  // namespace

kv::Result<FileDialogRequest> read_file_dialog_request(std::string_view text) {
    auto json = parse_strict_json(text);
    if (!json) return kv::Err{json.error()};
    FileDialogRequest r;
    std::string error;
    Members m(*json, "FileDialogRequest", error);
    if (const Json* accept = m.get("accept", false); accept && !accept->is_null()) {
        if (!accept->is_string()) return kv::Err{std::string("invalid type for `accept`")};
        r.accept = accept->get<std::string>();
    }
    m.read("multiple", r.multiple);
    m.read("directory", r.directory);
    m.read("event", r.event);
    m.read("target", r.target);
    m.read("bubbles", r.bubbles);
    m.read("target_name", r.target_name);
    if (const Json* values = m.get("values", true)) {
        if (!values->is_array()) return kv::Err{std::string("invalid type for `values`")};
        for (const auto& v : *values) {
            FormEntry e;
            read_entry(v, e, error);
            if (!error.empty()) break;
            r.values.push_back(std::move(e));
        }
    }
    if (!error.empty()) return kv::Err{error};
    return r;
}

kv::Result<std::string> write_file_dialog_request(const FileDialogRequest& r) {
    Ordered out = Ordered::object();
    out["accept"] = r.accept ? Ordered(*r.accept) : Ordered(nullptr);
    out["multiple"] = r.multiple;
    out["directory"] = r.directory;
    out["event"] = r.event;
    out["target"] = r.target;
    out["bubbles"] = r.bubbles;
    out["target_name"] = r.target_name;
    Ordered values = Ordered::array();
    for (const auto& e : r.values)
        values.push_back(entry_json(e));
    out["values"] = std::move(values);
    try {
        return out.dump();
    } catch (const Ordered::type_error&) {
        return kv::Err{std::string(
            "Failed to serialize FileDialogRequest to JSON: path contains invalid UTF-8 "
            "characters")};
    }
}

FileFilter accept_filter(const std::optional<std::string>& accept) {
    const std::string text = accept ? *accept : ".*";
    FileFilter filter;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        const std::string_view piece = std::string_view(text).substr(
            start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::string_view trimmed = utf8::valid(piece) ? unicode::trim(piece) : piece;
        for (auto& ext : accept_filter_extensions(parse_accept_entry(trimmed)))
            filter.extensions.push_back(std::move(ext));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    for (std::size_t i = 0; i < filter.extensions.size(); ++i)
        filter.name += (i ? ", *." : "*.") + filter.extensions[i];
    return filter;
}

std::string extension_pattern(std::string_view extension) {
    if (extension == "*") return "*";
    std::string pattern = "*.";
    for (char c : extension) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(u));
            pattern += static_cast<char>(std::toupper(u));
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            // Taken literally.
            pattern += '[';
            pattern += c;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

std::optional<FileDialogRequest> enter_chosen_files(
    FileDialogRequest request, const std::vector<std::filesystem::path>& chosen) {
    std::size_t at = request.values.size();
    for (std::size_t i = 0; i < request.values.size(); ++i)
        if (request.values[i].key == request.target_name) {
            at = i;
            break;
        }
    std::vector<FormEntry> kept;
    std::size_t position = 0;
    for (std::size_t i = 0; i < request.values.size(); ++i) {
        if (request.values[i].key == request.target_name) continue;
        if (i < at) ++position;
        kept.push_back(std::move(request.values[i]));
    }
    request.values = std::move(kept);
    for (const auto& path : chosen) {
        auto facts = file_facts(path);
        if (!facts) return std::nullopt;  // "Failed to get file metadata"
        FormEntry entry;
        entry.key = request.target_name;
        FileEntry file;
        file.path = path.string();
        file.size = facts->size;
        file.last_modified = facts->modified_ms;
        const auto ext = path_extension(path);
        file.content_type = std::string(mime_from_extension(
            ext ? std::optional<std::string_view>(*ext) : std::optional<std::string_view>()));
        entry.file = std::move(file);
        // Each at the same place: the last chosen ends up first.
        request.values.insert(request.values.begin() + static_cast<std::ptrdiff_t>(position),
                              std::move(entry));
    }
    return request;
}

void handle_file_dialog_route(WebviewInstance& window, FileChooser& chooser, const Request& request,
                              Responder responder) {
    auto decoded = decode_route(request);
    if (!decoded) {
        protocol_log().error("Failed to handle file dialog request: {}", decoded.error());
        responder.respond(Response::text(400, "Bad Request"));
        return;
    }
    FileDialogOptions options;
    options.directory = decoded->directory;
    options.multiple = decoded->multiple;
    if (!decoded->directory) options.filter = accept_filter(decoded->accept);
    auto answer = std::make_shared<Responder>(std::move(responder));
    std::weak_ptr<DesktopService> service = window.desktop;
    chooser.choose(options, [request = std::move(*decoded), answer,
                             service](std::vector<std::filesystem::path> chosen) mutable {
        auto entered = enter_chosen_files(std::move(request), chosen);
        if (!entered) {
            answer->respond(Response::text(500, "Failed to get file metadata"));
            return;
        }
        auto body = write_file_dialog_request(*entered);
        if (!body) {
            answer->respond(Response::text(500, body.error()));
            return;
        }
        // What the user chose may be opened by the page's form values from now on.
        if (auto s = service.lock()) s->grant_paths(chosen);
        answer->respond(json_response(*body));
    });
}

// ---------------------------------------------------------------------------------------------
// GTK

namespace {

class GtkChooser final : public FileChooser {
  public:
    void choose(const FileDialogOptions& options,
                std::function<void(std::vector<std::filesystem::path>)> done) override {
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(nullptr, nullptr,
                                        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                          : GTK_FILE_CHOOSER_ACTION_OPEN,
                                        nullptr, nullptr);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.multiple);
        if (options.filter) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, options.filter->name.c_str());
            for (const auto& ext : options.filter->extensions)
                gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
            // A filter that names no extension shows every file.
            if (options.filter->extensions.empty()) gtk_file_filter_add_pattern(filter, "*");
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
        }
        auto* held = new std::function<void(std::vector<std::filesystem::path>)>(std::move(done));
        g_signal_connect(
            dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                auto* done =
                    static_cast<std::function<void(std::vector<std::filesystem::path>)>*>(data);
                std::vector<std::filesystem::path> chosen;
                if (response == GTK_RESPONSE_ACCEPT) {
                    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                    for (GSList* n = names; n; n = n->next) {
                        chosen.emplace_back(static_cast<char*>(n->data));
                        g_free(n->data);
                    }
                    g_slist_free(names);
                }
                (*done)(std::move(chosen));
                delete done;
                g_object_unref(d);
            }),
            held);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }
};

}  // namespace

std::shared_ptr<FileChooser> gtk_file_chooser() {
    return std::make_shared<GtkChooser>();
}

}  // namespace kv::shell
