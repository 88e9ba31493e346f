// a11y_events <pid> <file>: writes what a screen reader hears of the application that process
// `pid` shows on the session's accessibility bus, one JSON object a line, until SIGTERM:
//   {"type":"ready"}   once it listens
//   {"type":"focus","role","name","states":[…],"parent":{"role","name"},
//    "dialog":{"role","name","description"}}   each object that gains the focus; "dialog" is its
//       nearest ancestor that is a dialog or an alert, when it has one
//   {"type":"live","live":"polite"|"assertive","text"}   text put into a live region, typed in
//       or added as an object
// Objects of the processes `pid` started (its web view's web process) count as its own. A process
// apart, as a screen reader is: the application answers from its own loop, which the
// caller keeps running. Exit status 0 on SIGTERM, 1 when AT-SPI does not start, 2 on a usage or
// file error.
#include <atspi/atspi.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

std::ofstream out;
pid_t watched = 0;

std::string take(gchar* text) {
    std::string s = text ? text : "";
    g_free(text);
    return s;
}

// The process's parent, 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    // "pid (command) state ppid …": the command may hold spaces and parentheses.
    const auto end = line.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream rest(line.substr(end + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

// The watched process's own objects, and those of the processes it started: the web view's
// content is answered by its web process.
bool ours(AtspiAccessible* a) {
    GError* error = nullptr;
    pid_t pid = static_cast<pid_t>(atspi_accessible_get_process_id(a, &error));
    const bool read = !error;
    g_clear_error(&error);
    for (int depth = 0; read && pid > 1 && depth < 8; ++depth) {
        if (pid == watched) return true;
        pid = parent_of(pid);
    }
    return false;
}

std::string role_of(AtspiAccessible* a) {
    GError* error = nullptr;
    std::string role = take(atspi_accessible_get_role_name(a, &error));
    g_clear_error(&error);
    return role;
}

std::string name_of(AtspiAccessible* a) {
    GError* error = nullptr;
    std::string name = take(atspi_accessible_get_name(a, &error));
    g_clear_error(&error);
    return name;
}

std::string attribute(AtspiAccessible* a, const char* key) {
    GError* error = nullptr;
    std::string value;
    if (GHashTable* attrs = atspi_accessible_get_attributes(a, &error)) {
        if (auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, key))) value = v;
        g_hash_table_unref(attrs);
    }
    g_clear_error(&error);
    return value;
}

Json states(AtspiAccessible* a) {
    Json list = Json::array();
    AtspiStateSet* set = atspi_accessible_get_state_set(a);
    if (!set) return list;
    GArray* all = atspi_state_set_get_states(set);
    for (guint i = 0; i < all->len; ++i) {
        const auto state = g_array_index(all, AtspiStateType, i);
        GEnumClass* type = static_cast<GEnumClass*>(g_type_class_ref(ATSPI_TYPE_STATE_TYPE));
        if (GEnumValue* v = g_enum_get_value(type, state)) list.push_back(v->value_nick);
        g_type_class_unref(type);
    }
    g_array_free(all, TRUE);
    g_object_unref(set);
    return list;
}

void write(const Json& line) {
    out << line.dump() << '\n';
    out.flush();
}

void on_focus(AtspiEvent* e, void*) {
    if (!e->source || e->detail1 != 1 || !ours(e->source)) return;
    Json line{{"type", "focus"},
              {"role", role_of(e->source)},
              {"name", name_of(e->source)},
              {"states", states(e->source)}};
    GError* error = nullptr;
    AtspiAccessible* parent = atspi_accessible_get_parent(e->source, &error);
    g_clear_error(&error);
    if (parent) line["parent"] = {{"role", role_of(parent)}, {"name", name_of(parent)}};
    // Up to the nearest dialog, within a bounded walk.
    for (int depth = 0; parent && depth < 60; ++depth) {
        const std::string role = role_of(parent);
        if (role == "dialog" || role == "alert") {
            line["dialog"] = {
                {"role", role},
                {"name", name_of(parent)},
                {"description", take(atspi_accessible_get_description(parent, &error))}};
            g_clear_error(&error);
            break;
        }
        AtspiAccessible* up = atspi_accessible_get_parent(parent, &error);
        g_clear_error(&error);
        g_object_unref(parent);
        parent = up;
    }
    if (parent) g_object_unref(parent);
    write(line);
}

// The live attribute of the region an object is in: its own "live", else "container-live".
std::string live_of(AtspiAccessible* a) {
    std::string live = attribute(a, "live");
    if (live.empty()) live = attribute(a, "container-live");
    return live;
}

// The whole text of an object: its text, else its name.
std::string text_of(AtspiAccessible* a) {
    GError* error = nullptr;
    std::string text;
    if (AtspiText* t = atspi_accessible_get_text_iface(a)) {
        const gint n = atspi_text_get_character_count(t, &error);
        g_clear_error(&error);
        text = take(atspi_text_get_text(t, 0, n, &error));
        g_clear_error(&error);
        g_object_unref(t);
    }
    return text.empty() ? name_of(a) : text;
}

// Text put into a live region, as a screen reader hears it: typed into an object of the region,
// or an object added to it (WebKitGTK tells the latter).
void on_live(AtspiEvent* e, void*) {
    if (!e->source || !ours(e->source)) return;
    std::string text;
    std::string live;
    if (G_VALUE_HOLDS_STRING(&e->any_data)) {
        text = g_value_get_string(&e->any_data);
        live = live_of(e->source);
    } else if (G_VALUE_HOLDS_OBJECT(&e->any_data)) {
        auto* added = static_cast<AtspiAccessible*>(g_value_get_object(&e->any_data));
        if (!added) return;
        text = text_of(added);
        live = live_of(added);
        if (live.empty()) live = live_of(e->source);
    }
    if (live.empty() || live == "off" || text.empty()) return;
    write({{"type", "live"}, {"live", live}, {"text", text}});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: a11y_events <pid> <file>\n";
        return 2;
    }
    watched = static_cast<pid_t>(std::atoi(argv[1]));
    out.open(argv[2]);
    if (!out) {
        std::cerr << "a11y_events: cannot write " << argv[2] << '\n';
        return 2;
    }
    if (atspi_init() < 0) {
        std::cerr << "a11y_events: AT-SPI does not start\n";
        return 1;
    }
    GError* error = nullptr;
    AtspiEventListener* focus = atspi_event_listener_new(on_focus, nullptr, nullptr);
    AtspiEventListener* live = atspi_event_listener_new(on_live, nullptr, nullptr);
    if (!atspi_event_listener_register(focus, "object:state-changed:focused", &error) ||
        !atspi_event_listener_register(live, "object:text-changed:insert", &error) ||
        !atspi_event_listener_register(live, "object:children-changed:add", &error)) {
        std::cerr << "a11y_events: " << (error ? error->message : "no listener") << '\n';
        return 1;
    }
    write({{"type", "ready"}});
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(
        SIGTERM,
        [](gpointer l) {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}
