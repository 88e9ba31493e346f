// a11y_tree <pid> <file>: writes the accessibility tree (AT-SPI) of the application that process
// `pid` shows on the session's accessibility bus to `file` as JSON: one object per accessible
// with its "role" name, "name", "description", "states" (the AT-SPI state names: "pressed",
// "checked", "selected", "focused", …), "attributes" (the page's element id among them), "text"
// where it has some, and "children". A process apart, as a screen reader is: the application
// answers from its own loop, which the caller keeps running. Exit status 0 when written, 1 when no
// such application is on the bus within 20 s, 2 on a usage or file error.
#include <atspi/atspi.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

std::string take(gchar* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

// A page's tree is deep but never this deep; a cycle through a broken reference stops here.
constexpr int kMaxDepth = 200;

Json node(AtspiAccessible* a, int depth) {
    Json out = Json::object();
    GError* error = nullptr;
    out["role"] = take(atspi_accessible_get_role_name(a, &error));
    if (error) {
        out["error"] = error->message;
        g_clear_error(&error);
        return out;
    }
    out["name"] = take(atspi_accessible_get_name(a, &error));
    g_clear_error(&error);
    out["description"] = take(atspi_accessible_get_description(a, &error));
    g_clear_error(&error);
    // The states a reader speaks of a control: pressed, checked, selected, focused, …
    Json states = Json::array();
    if (AtspiStateSet* set = atspi_accessible_get_state_set(a)) {
        if (GArray* list = atspi_state_set_get_states(set)) {
            for (guint i = 0; i < list->len; ++i) {
                const auto state = g_array_index(list, AtspiStateType, i);
                GEnumClass* type =
                    static_cast<GEnumClass*>(g_type_class_ref(ATSPI_TYPE_STATE_TYPE));
                if (GEnumValue* v = g_enum_get_value(type, state)) states.push_back(v->value_nick);
                g_type_class_unref(type);
            }
            g_array_free(list, TRUE);
        }
        g_object_unref(set);
    }
    out["states"] = std::move(states);
    if (GHashTable* attrs = atspi_accessible_get_attributes(a, &error)) {
        GHashTableIter it;
        gpointer k, v;
        g_hash_table_iter_init(&it, attrs);
        while (g_hash_table_iter_next(&it, &k, &v))
            out["attributes"][static_cast<const char*>(k)] = static_cast<const char*>(v);
        g_hash_table_unref(attrs);
    }
    g_clear_error(&error);
    if (AtspiText* t = atspi_accessible_get_text_iface(a)) {
        const gint length = atspi_text_get_character_count(t, &error);
        g_clear_error(&error);
        out["text"] = take(atspi_text_get_text(t, 0, length, &error));
        g_clear_error(&error);
        g_object_unref(t);
    }
    Json children = Json::array();
    const gint count = depth < kMaxDepth ? atspi_accessible_get_child_count(a, &error) : 0;
    g_clear_error(&error);
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, &error);
        g_clear_error(&error);
        if (!child) continue;
        children.push_back(node(child, depth + 1));
        g_object_unref(child);
    }
    out["children"] = std::move(children);
    return out;
}

// The application of process `pid`; null when the bus has none.
AtspiAccessible* application(AtspiAccessible* desktop, pid_t pid) {
    GError* error = nullptr;
    const gint count = atspi_accessible_get_child_count(desktop, &error);
    g_clear_error(&error);
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
        g_clear_error(&error);
        if (!app) continue;
        if (static_cast<pid_t>(atspi_accessible_get_process_id(app, &error)) == pid && !error)
            return app;
        g_clear_error(&error);
        g_object_unref(app);
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: a11y_tree <pid> <file>\n";
        return 2;
    }
    const pid_t pid = static_cast<pid_t>(std::atoi(argv[1]));
    if (atspi_init() < 0) {
        std::cerr << "a11y_tree: AT-SPI does not start\n";
        return 1;
    }
    AtspiAccessible* desktop = atspi_get_desktop(0);
    AtspiAccessible* app = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(app = application(desktop, pid)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!app) {
        std::cerr << "a11y_tree: no application of process " << pid << " on the bus\n";
        return 1;
    }
    const Json tree = node(app, 0);
    g_object_unref(app);
    g_object_unref(desktop);
    std::ofstream out(argv[2]);
    out << tree.dump(1) << '\n';
    if (!out) {
        std::cerr << "a11y_tree: cannot write " << argv[2] << '\n';
        return 2;
    }
    return 0;
}
