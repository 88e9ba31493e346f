#pragma once
// One user session against a running engine, as two clients see it: edits, saves, a refused
// save, new, open, export, import, a case-only rename, a refused delete and a calibration. The
// in-process engine and the real process run the same script.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/testing/engine_harness.hpp"
#include "proto/command.hpp"
#include "util/base64.hpp"
#include "util/testing/scratch.hpp"

namespace kv::engine::test {

// The next delta (frames skipped), which must hold a T; its ack goes to `ack`.
template <class T>
std::optional<T> next_of(TestClient& client, std::uint32_t* ack = nullptr,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto d = client.next_delta(limit);
    if (!d) {
        ADD_FAILURE() << "no delta came";
        return std::nullopt;
    }
    if (ack) *ack = d->ack;
    auto* t = std::get_if<T>(&d->delta);
    if (!t) {
        ADD_FAILURE() << "another delta came: " << proto::ToUi(*d).to_line().value();
        return std::nullopt;
    }
    return *t;
}

inline void run_scripted_session(TestClient& a, TestClient& b,
                                 const std::filesystem::path& config) {
    using Strings = std::vector<std::string>;
    namespace delta = proto::delta;
    std::uint32_t ack = 0;

    a.send("Edit(AddSource(\"Main\"))\n");
    ASSERT_TRUE(next_of<delta::Edit>(a, &ack));
    EXPECT_EQ(ack, 1u);
    ASSERT_TRUE(next_of<delta::Edit>(b, &ack));
    EXPECT_EQ(ack, 0u);

    a.send("SaveAs(\"Venue\")\n");
    for (TestClient* c : {&a, &b}) {
        // Named as the command is taken, saved once the file is written.
        auto named = next_of<delta::File>(*c);
        ASSERT_TRUE(named);
        EXPECT_EQ(named->file, (project::ProjectFile{"Venue", true}));
        auto projects = next_of<delta::Projects>(*c);
        ASSERT_TRUE(projects);
        EXPECT_EQ(projects->names, Strings{"Venue"});
        auto file = next_of<delta::File>(*c);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->file, (project::ProjectFile{"Venue", false}));
    }

    a.send("New\n");
    for (TestClient* c : {&a, &b}) {
        auto loaded = next_of<delta::Loaded>(*c);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->file, (project::ProjectFile{"", false}));
        EXPECT_TRUE(loaded->project.sources.empty());
    }

    // Refused, to the sender only.
    a.send("SaveAs(\"venue\")\n");
    auto refused = next_of<delta::Notice>(a, &ack);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text, "There is a project \"venue\" already");
    EXPECT_EQ(ack, 4u);

    a.send("Open(\"VENUE\")\n");
    for (TestClient* c : {&a, &b}) {
        auto loaded = next_of<delta::Loaded>(*c);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->file, (project::ProjectFile{"Venue", false}));
        EXPECT_EQ(loaded->project.sources, Strings{"Main"});
    }

    const std::string bytes = kv::test::read_file(config / "projects" / "Venue.kvproject");
    a.send("Export(\"Venue\")\n");
    for (;;) {
        auto m = a.read();
        ASSERT_TRUE(m);
        if (auto* e = std::get_if<proto::to_ui::Exported>(&*m)) {
            ASSERT_TRUE(e->data.ok());
            EXPECT_EQ(e->data.value(), base64::encode(bytes));
            break;
        }
    }

    a.send(proto::Command(proto::cmd::Import{"Show", base64::encode(bytes)}).to_line().value());
    for (TestClient* c : {&a, &b}) {
        auto loaded = next_of<delta::Loaded>(*c);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->file, (project::ProjectFile{"Show", false}));
        auto projects = next_of<delta::Projects>(*c);
        ASSERT_TRUE(projects);
        EXPECT_EQ(projects->names, (Strings{"Show", "Venue"}));
    }

    a.send(proto::Command(proto::cmd::Rename{"Show", "SHOW"}).to_line().value());
    auto projects = next_of<delta::Projects>(a, &ack);
    ASSERT_TRUE(projects);
    EXPECT_EQ(ack, 8u);
    EXPECT_EQ(projects->names, (Strings{"SHOW", "Venue"}));
    auto file = next_of<delta::File>(a);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->file, (project::ProjectFile{"SHOW", false}));
    EXPECT_TRUE(std::filesystem::exists(config / "projects" / "SHOW.kvproject"));
    EXPECT_FALSE(std::filesystem::exists(config / "projects" / "Show.kvproject"));

    a.send("Delete(\"show\")\n");
    auto kept = next_of<delta::Notice>(a, &ack);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->text, "The open project can't be deleted");
    EXPECT_EQ(ack, 9u);

    a.send(proto::Command(proto::cmd::AddMicCal{"Mic.txt", "100 1\n", false}).to_line().value());
    auto settings = next_of<delta::Settings>(a, &ack);
    ASSERT_TRUE(settings);
    EXPECT_EQ(ack, 10u);
    EXPECT_EQ(settings->settings.mic_cal_path, "Mic.txt");
    auto cals = next_of<delta::MicCals>(a, &ack);
    ASSERT_TRUE(cals);
    EXPECT_EQ(cals->names, Strings{"Mic.txt"});

    // Of all this, the other client saw no notice and no acknowledgement.
    for (;;) {
        auto d = b.next_delta(std::chrono::milliseconds(300));
        if (!d) break;
        EXPECT_EQ(d->ack, 0u);
        EXPECT_FALSE(std::holds_alternative<delta::Notice>(d->delta));
    }
}

}  // namespace kv::engine::test
