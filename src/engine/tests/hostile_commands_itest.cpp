// The real `karvelt --engine` against commands that carry texts of megabytes, as a careless or
// hostile client on the machine or behind the web remote sends them: settings, edits, a notice's
// name and an export's. Each case runs in a network namespace of its own (the test runs under
// tools/in-netns.sh) with a private configuration folder; clients read as every client does, with
// the protocol's own line reader and its 64 MiB limit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "engine/tests/engine_process.hpp"
#include "engine/tests/line_client.hpp"
#include "proto/command.hpp"
#include "proto/edit.hpp"
#include "proto/to_ui.hpp"
#include "util/testing/scratch.hpp"

namespace kv::engine::test {
namespace {

using namespace std::chrono_literals;

// 14 MiB of U+0001, sent as it is: written back escaped, each takes five bytes, 73 MB in all.
const std::string& flood() {
    static const std::string text(14 << 20, '\x01');
    return text;
}

// The command's line with the flood in place of the text "@@".
std::string line_with_flood(const proto::Command& command) {
    std::string line = command.to_line().value();
    const auto at = line.find("\"@@\"");
    if (at == std::string::npos) return line;
    return line.substr(0, at + 1) + flood() + line.substr(at + 3);
}

template <class T>
bool holds(const proto::to_ui::Delta& d) {
    return std::holds_alternative<T>(d.delta);
}

// A settings record of megabytes is refused with a notice to its sender alone: every client stays
// connected and the engine keeps the user's settings, in memory and in engine.ron for the next
// start.
TEST(HostileSettings, ATextOfMegabytesChangesNothingAndLocksNobodyOut) {
    kv::test::ScratchDir dir;
    std::optional<EngineProcess> engine(std::in_place, dir.path());
    auto a = line_client_when_listening();
    ASSERT_TRUE(a) << "no engine listening within 10 s";
    auto state = a->greet();
    ASSERT_TRUE(state);
    LineClient b;
    ASSERT_TRUE(b.greet());

    settings::EngineSettings mine = state->settings;
    mine.host = "ALSA";
    mine.device = "alsa:hw:7";
    mine.device_name = "Desk";
    mine.out_device = "alsa:out";
    mine.gen_db = -12.0f;
    a->send(proto::Command(proto::cmd::SetSettings{mine}).to_line().value());
    auto taken = a->delta_where(
        [](const auto& d) { return d.ack == 1 && holds<proto::delta::Settings>(d); }, 10s);
    ASSERT_TRUE(taken);
    ASSERT_EQ(std::get<proto::delta::Settings>(taken->delta).settings.device, "alsa:hw:7");

    settings::EngineSettings hostile = mine;
    hostile.out_device = "@@";
    hostile.gen_db = -3.0f;
    a->send(line_with_flood(proto::Command(proto::cmd::SetSettings{hostile})));
    auto told = a->delta_where([](const auto& d) { return d.ack == 2; }, 30s);
    ASSERT_TRUE(told) << "the sender was dropped";
    ASSERT_TRUE(holds<proto::delta::Notice>(*told));
    EXPECT_EQ(std::get<proto::delta::Notice>(told->delta).text,
              "Settings not changed: out_device holds 14680064 characters, more than the 1024 it "
              "may hold");
    auto echo = a->delta_where([](const auto& d) { return d.ack == 2; }, 10s);
    ASSERT_TRUE(echo && holds<proto::delta::Settings>(*echo));
    const settings::EngineSettings kept = std::get<proto::delta::Settings>(echo->delta).settings;
    EXPECT_EQ(kept.out_device, "alsa:out");
    EXPECT_EQ(kept.gen_db, -12.0f);

    // Another client still reads its changes, and a new one its state.
    b.send("SetDelay(7.0)\n");
    EXPECT_TRUE(b.delta_where([](const auto& d) { return d.ack == 1; }, 10s))
        << "another client was dropped";
    LineClient c;
    auto later = c.greet();
    ASSERT_TRUE(later) << "a new client reads no state";
    EXPECT_EQ(later->settings.out_device, "alsa:out");

    a->send("Shutdown\n");
    ASSERT_EQ(engine->wait_exit(), 0);
    engine.emplace(dir.path());
    auto d = line_client_when_listening();
    ASSERT_TRUE(d);
    auto next = d->greet();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->settings.device, "alsa:hw:7") << "the next start lost the settings";
    EXPECT_EQ(next->settings.device_name, "Desk");
    EXPECT_EQ(next->settings.out_device, "alsa:out");
    EXPECT_EQ(next->settings.gen_db, -12.0f);
    d->send("Shutdown\n");
    EXPECT_EQ(engine->wait_exit(), 0);
}

// Edits bring megabytes of name: every client gets them as the engine kept them, 120 characters,
// and its copy of the project equals the engine's; the sender's notice and export reply quote the
// name cut too.
TEST(HostileEdits, EveryClientGetsWhatTheEngineKept) {
    kv::test::ScratchDir dir;
    EngineProcess engine(dir.path());
    auto a = line_client_when_listening();
    ASSERT_TRUE(a) << "no engine listening within 10 s";
    ASSERT_TRUE(a->greet());
    LineClient b;
    auto copy = b.greet();
    ASSERT_TRUE(copy);
    const std::string kept(120, '\x01');

    namespace edit = proto::edit;
    a->send(line_with_flood(proto::cmd::Edit{edit::AddSource{"@@"}}));
    a->send(line_with_flood(proto::cmd::Edit{edit::RenamePosition{"Position 1", "@@"}}));
    const proto::Edit expected[] = {edit::AddSource{kept},
                                    edit::RenamePosition{"Position 1", kept}};
    for (const proto::Edit& e : expected) {
        auto got = b.delta_where([](const auto& d) { return holds<proto::delta::Edit>(d); }, 30s);
        ASSERT_TRUE(got) << "another client was dropped";
        EXPECT_EQ(std::get<proto::delta::Edit>(got->delta).edit, e);
        proto::apply_delta(*copy, got->delta, proto::TracePoints::keep);
    }
    LineClient c;
    auto engines = c.greet();
    ASSERT_TRUE(engines);
    EXPECT_EQ(copy->project, engines->project);
    EXPECT_EQ(engines->project.sources, std::vector<std::string>{kept});
    EXPECT_EQ(engines->project.position, kept);

    a->send(line_with_flood(proto::cmd::RemoveMicCal{"@@"}));
    auto notice = a->delta_where([](const auto& d) { return holds<proto::delta::Notice>(d); }, 30s);
    ASSERT_TRUE(notice) << "the sender was dropped";
    EXPECT_TRUE(std::get<proto::delta::Notice>(notice->delta)
                    .text.starts_with("\"" + kept + "\u2026\" not removed: "))
        << "the notice quotes " << std::get<proto::delta::Notice>(notice->delta).text.size()
        << " bytes";

    a->send(line_with_flood(proto::cmd::Export{"@@"}));
    std::optional<proto::to_ui::Exported> exported;
    while (!exported) {
        auto m = a->read(30s);
        if (!m) break;
        if (auto* e = std::get_if<proto::to_ui::Exported>(&*m)) exported = std::move(*e);
    }
    ASSERT_TRUE(exported) << "the sender was dropped";
    EXPECT_EQ(exported->name, kept);
    EXPECT_FALSE(exported->data.ok());

    a->send("Shutdown\n");
    EXPECT_EQ(engine.wait_exit(), 0);
}

}  // namespace
}  // namespace kv::engine::test
