// a11y_events <pid> <file>: writes what a screen reader hears of the application that process
// `pid` shows on the session's accessibility bus, one JSON object a line, until SIGTERM:
//   {"type":"ready"}   once it listens
//   {"type":"focus","role","name","states":[…],"parent":{"role","name"},
//    "dialog":{"role","name","description"}}   each object that gains the focus; "dialog" is its
//       nearest ancestor that is a dialog or an alert, when it has one
//   {"type":"live","live":"polite"|"assertive","text"}   text put into a live region
// A process apart, as a screen reader is: the application answers from its own loop, which the
// caller keeps running. Exit status 0 on SIGTERM, 1 when AT-SPI does not start, 2 on a usage or
// file error.
#include <atspi/atspi.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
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

bool ours(AtspiAccessible* a) {
    GError* error = nullptr;
    const pid_t pid = static_cast<pid_t>(atspi_accessible_get_process_id(a, &error));
    const bool ok = !error && pid == watched;
    g_clear_error(&error);
    return ok;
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

void on_text(AtspiEvent* e, void*) {
    if (!e->source || !ours(e->source)) return;
    const std::string live = live_of(e->source);
    if (live.empty() || live == "off") return;
    std::string text;
    if (G_VALUE_HOLDS_STRING(&e->any_data)) text = g_value_get_string(&e->any_data);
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
    AtspiEventListener* text = atspi_event_listener_new(on_text, nullptr, nullptr);
    if (!atspi_event_listener_register(focus, "object:state-changed:focused", &error) ||
        !atspi_event_listener_register(text, "object:text-changed:insert", &error)) {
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
