// Reading the page's events: which kind each name selects, the members each kind needs, the
// event's own four members, and the texts a failed read leaves in the log.
#include "desktop-shell/page_event.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kv::shell {
namespace {

using dravik::EventKind;

// One object with the members of every kind at once: each kind ignores the others' members.
Json every_member() {
    const Json position = {{"alt_key", false},  {"button", 0},       {"buttons", 1},
                           {"client_x", 10.5},  {"client_y", 20},    {"ctrl_key", true},
                           {"meta_key", false}, {"offset_x", 1},     {"offset_y", 2},
                           {"page_x", 3},       {"page_y", 4},       {"screen_x", 5},
                           {"screen_y", 6},     {"shift_key", false}};
    const Json rect = {{"x", 1},   {"y", 2},     {"width", 3},  {"height", 4},
                       {"top", 2}, {"right", 4}, {"bottom", 6}, {"left", 1}};
    const Json touch = {{"identifier", 1}, {"client_x", 1},       {"client_y", 2}, {"page_x", 3},
                        {"page_y", 4},     {"screen_x", 5},       {"screen_y", 6}, {"radius_x", 1},
                        {"radius_y", 1},   {"rotation_angle", 0}, {"force", 0.5}};
    const Json file = {{"path", "a.txt"},
                       {"size", 3},
                       {"last_modified", 1700000000000},
                       {"content_type", "text/plain"}};
    Json data = position;
    data.update(Json{{"pointer_id", 1},
                     {"width", 1},
                     {"height", 1},
                     {"pressure", 0.5},
                     {"tangential_pressure", 0},
                     {"tilt_x", 0},
                     {"tilt_y", 0},
                     {"twist", 0},
                     {"pointer_type", "mouse"},
                     {"is_primary", true},
                     {"delta_x", 0},
                     {"delta_y", 120},
                     {"delta_z", 0},
                     {"delta_mode", 0},
                     {"mouse", position},
                     {"data_transfer",
                      {{"items", {{{"kind", "file"}, {"type_", "text/plain"}, {"data", ""}}}},
                       {"files", {file}},
                       {"effect_allowed", "all"},
                       {"drop_effect", "copy"}}},
                     {"char_code", 0},
                     {"is_composing", false},
                     {"key", "a"},
                     {"key_code", 65},
                     {"location", 0},
                     {"repeat", false},
                     {"which", 65},
                     {"code", "KeyA"},
                     {"data", "ä"},
                     {"value", "v"},
                     {"values", {{{"key", "name"}, {"text", "v"}}}},
                     {"valid", true},
                     {"touches", {touch}},
                     {"changed_touches", Json::array()},
                     {"target_touches", Json::array()},
                     {"border_box_size", {100, 50}},
                     {"content_box_size", {90, 40}},
                     {"scroll_top", 10},
                     {"scroll_left", 0},
                     {"scroll_width", 200},
                     {"scroll_height", 400},
                     {"client_width", 100},
                     {"client_height", 100},
                     {"bounding_client_rect", rect},
                     {"intersection_rect", rect},
                     {"root_bounds", rect},
                     {"intersection_ratio", 1},
                     {"is_intersecting", true},
                     {"time_ms", 12},
                     {"animation_name", "spin"},
                     {"pseudo_element", ""},
                     {"elapsed_time", 0.5},
                     {"property_name", "opacity"},
                     {"load_error", true}});
    return data;
}

TEST(EventDataTest, EveryPageEventNameSelectsItsKind) {
    std::ifstream in(DRAVIK_GOLDEN_DIR "/event_kinds.json");
    ASSERT_TRUE(in) << "the table of event names";
    const Json table = Json::parse(in);
    ASSERT_GT(table.size(), 90u);
    const Json data = every_member();
    for (const auto& [name, kind] : table.items()) {
        auto payload = read_event_data(name, name == "mounted" ? Json() : data);
        ASSERT_TRUE(payload) << name << ": " << payload.error();
        const auto index = static_cast<EventKind>(payload->index());
        EXPECT_EQ(dravik::kind_name(index), kind.get<std::string>()) << name;
    }
    for (const char* stranger : {"beforeinput", "Click", "", "click "}) {
        auto payload = read_event_data(stranger, data);
        ASSERT_FALSE(payload) << stranger;
        EXPECT_EQ(payload.error(), std::string("Unknown event type: ") + stranger);
    }
}

TEST(EventDataTest, MembersAreReadAsTheKindWantsThem) {
    const Json data = every_member();
    auto mouse = read_event_data("click", data);
    ASSERT_TRUE(mouse);
    EXPECT_EQ(std::get<dravik::MouseData>(*mouse).client_x, 10.5);
    EXPECT_TRUE(std::get<dravik::MouseData>(*mouse).ctrl_key);
    auto drag = read_event_data("drop", data);
    ASSERT_TRUE(drag);
    const auto& transfer = std::get<dravik::DragData>(*drag).data_transfer;
    ASSERT_EQ(transfer.files.size(), 1u);
    EXPECT_EQ(transfer.files[0].path, "a.txt");
    EXPECT_EQ(transfer.files[0].last_modified, 1700000000000u);
    auto resize = read_event_data("resize", Json{{"border_box_size", {100, 50}},
                                                 {"content_box_size", {90, 40}},
                                                 {"content_rect", {{"x", 0}}}});
    ASSERT_TRUE(resize) << resize.error();
    EXPECT_EQ(std::get<dravik::ResizeData>(*resize).content_box_size, (dravik::SizePair{90, 40}));

    struct Case {
        const char* name;
        Json data;
        const char* error;  // empty: reads
    };
    Json no_code = data;
    no_code.erase("code");
    Json float_button = data;
    float_button["button"] = 1.5;
    Json signed_size = data;
    signed_size["data_transfer"]["files"][0]["size"] = -1;
    const Case cases[] = {
        {"keydown", no_code, "missing field `code`"},
        {"click", Json(), "invalid type: null, expected struct MouseData"},
        {"click", Json(5), "invalid type: integer `5`, expected struct MouseData"},
        {"click", float_button, "invalid type: floating point `1.5`, expected i64"},
        {"drop", signed_size, "invalid value: integer `-1`, expected u64"},
        {"resize", Json{{"border_box_size", {1}}, {"content_box_size", {1, 2}}},
         "invalid length 1, expected a tuple of size 2"},
        {"error", Json::object(), ""},
        {"change", Json::object(), ""},
        {"focus", Json::object(), ""},
        {"focus", Json::array(), "invalid type: sequence, expected struct FocusData"},
        {"mounted", Json(42), ""},
    };
    for (const auto& c : cases) {
        auto payload = read_event_data(c.name, c.data);
        if (*c.error) {
            ASSERT_FALSE(payload) << c.name << " " << c.data;
            EXPECT_EQ(payload.error(), c.error) << c.name;
        } else {
            EXPECT_TRUE(payload) << c.name << ": " << payload.error();
        }
    }
    auto image = read_event_data("error", Json::object());
    EXPECT_FALSE(std::get<dravik::ImageData>(*image).load_error);
    auto form = read_event_data("change", Json::object());
    const auto& f = std::get<dravik::FormData>(*form);
    EXPECT_EQ(f.value, "");
    EXPECT_TRUE(f.entries.empty());
    EXPECT_FALSE(f.valid);
}

TEST(EventDataTest, FormValuesAreTextFilesOrEmptyText) {
    auto form = read_event_data(
        "input",
        Json{{"values",
              {{{"key", "a"}, {"text", "x"}},
               {{"key", "b"}},
               {{"key", "c"},
                {"file",
                 {{"path", ""}, {"size", 0}, {"last_modified", 0}, {"content_type", ""}}}}}}});
    ASSERT_TRUE(form) << form.error();
    const auto& values = std::get<dravik::FormData>(*form).entries;
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(std::get<std::string>(values[0].value), "x");
    EXPECT_EQ(std::get<std::string>(values[1].value), "");
    ASSERT_TRUE(std::holds_alternative<dravik::FormFile>(values[2].value));
    EXPECT_EQ(std::get<dravik::FormFile>(values[2].value).file, nullptr);
}

TEST(PageEventTest, TheFourMembersAsObjectOrArray) {
    struct Case {
        const char* text;
        const char* error;  // empty: reads as click on 4, bubbling
    };
    const Case cases[] = {
        {R"({"name":"click","element":4,"data":{},"bubbles":true})",
         "Failed to deserialize event data for event click:  missing field `alt_key`\n'Object {}'"},
        {R"(["focus",4,{},true])", ""},
        {R"({"name":"focus","element":4,"data":{},"bubbles":true,"extra":[1]})", ""},
        {R"({"name":"focus","element":4,"data":{}})", "missing field `bubbles`"},
        {R"({"name":"focus","element":-7,"data":{},"bubbles":true})",
         "invalid value: integer `-7`, expected u64"},
        {R"({"name":"focus","element":"4","data":{},"bubbles":true})",
         "invalid type: string \"4\", expected u64"},
        {R"({"name":"focus","element":4,"data":{},"bubbles":1})",
         "invalid type: integer `1`, expected a boolean"},
        {R"(["focus",4,{}])", "invalid length 3, expected struct PageEvent with 4 elements"},
        {R"({"name":"beforeinput","element":4,"data":{},"bubbles":true})",
         "Failed to deserialize event data for event beforeinput:  Unknown event type: "
         "beforeinput\n'Object {}'"},
        {R"({"name":"click","element":4,"data":null,"bubbles":true})",
         "Failed to deserialize event data for event click:  invalid type: null, expected struct "
         "MouseData\n'Null'"},
        {R"({"name":"Click","element":4,"data":{"a":[1,"x",null]},"bubbles":false})",
         "Failed to deserialize event data for event Click:  Unknown event type: Click\n"
         "'Object {\n    \"a\": Array [\n        Number(1),\n        String(\"x\"),\n        "
         "Null,\n    ],\n}'"},
    };
    for (const auto& c : cases) {
        auto json = parse_strict_json(c.text);
        ASSERT_TRUE(json) << c.text;
        auto event = read_page_event(*json);
        if (*c.error) {
            ASSERT_FALSE(event) << c.text;
            EXPECT_EQ(event.error(), c.error) << c.text;
        } else {
            ASSERT_TRUE(event) << c.text << ": " << event.error();
            EXPECT_EQ(event->name, "focus");
            EXPECT_EQ(event->element, 4u);
            EXPECT_TRUE(event->bubbles);
        }
    }
}

TEST(PageEventTest, AKeyGivenTwiceAnywhereFailsTheText) {
    for (const char* text :
         {R"({"name":"focus","name":"blur","element":4,"data":{},"bubbles":true})",
          R"({"name":"focus","element":4,"data":{"a":1,"a":2},"bubbles":true})"}) {
        auto json = parse_strict_json(text);
        ASSERT_FALSE(json) << text;
        EXPECT_NE(json.error().find("duplicate field `"), std::string::npos) << json.error();
    }
    EXPECT_TRUE(parse_strict_json(R"([{"a":1},{"a":2}])")) << "the same key in two objects";
    EXPECT_FALSE(parse_strict_json(R"({"a":1} x)"));
}

}  // namespace
}  // namespace kv::shell
