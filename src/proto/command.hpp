#pragma once
// The one message a client sends to the engine, one per line.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "proto/edit.hpp"
#include "proto/spl_log.hpp"
#include "settings/engine.hpp"
#include "util/result.hpp"

namespace kv::proto {

namespace cmd {
#define KV_PROTO_UNIT(N)                           \
    struct N {                                     \
        bool operator==(const N&) const = default; \
    }
struct SetSettings {
    settings::EngineSettings settings;
    bool operator==(const SetSettings&) const = default;
};
KV_PROTO_UNIT(Start);
KV_PROTO_UNIT(Stop);
KV_PROTO_UNIT(FindDelay);
KV_PROTO_UNIT(CancelFind);
KV_PROTO_UNIT(AcceptFind);
struct SetDelay {
    float ms = 0.0f;  // the engine clamps it to 0..500
    bool operator==(const SetDelay&) const = default;
};
KV_PROTO_UNIT(ClearAccumulated);
KV_PROTO_UNIT(ResetMeter);
KV_PROTO_UNIT(Snap);
struct Store {
    std::string source;
    std::string name;
    bool operator==(const Store&) const = default;
};
KV_PROTO_UNIT(Discard);
struct Edit {
    proto::Edit edit;
    bool operator==(const Edit&) const = default;
};
KV_PROTO_UNIT(New);
struct Open {
    std::string name;
    bool operator==(const Open&) const = default;
};
KV_PROTO_UNIT(Save);
struct SaveAs {
    std::string name;
    bool operator==(const SaveAs&) const = default;
};
struct Rename {
    std::string from;
    std::string to;
    bool operator==(const Rename&) const = default;
};
struct Delete {
    std::string name;
    bool operator==(const Delete&) const = default;
};
// `data` is the project file in standard base64; the import job decodes it strictly.
struct Import {
    std::string name;
    std::string data;
    bool operator==(const Import&) const = default;
};
struct Export {
    std::string name;
    bool operator==(const Export&) const = default;
};
struct AddMicCal {
    std::string name;
    std::string text;
    bool spl = false;  // the level meter's input, else the measurement input
    bool operator==(const AddMicCal&) const = default;
};
struct RemoveMicCal {
    std::string name;
    bool operator==(const RemoveMicCal&) const = default;
};
KV_PROTO_UNIT(Shutdown);
// The SPL log between two wall-clock times (UTC ms), answered to this client alone with
// `to_ui::SplLog`; `follow` asks for each new second as a `delta::SplSecond` from then on (and
// false stops them).
struct SplLog {
    std::int64_t from_ms = 0;
    std::int64_t to_ms = 0;
    SplResolution resolution = SplResolution::Minute;
    bool follow = false;
    bool operator==(const SplLog&) const = default;
};
#undef KV_PROTO_UNIT
}  // namespace cmd

struct Command
    : std::variant<cmd::SetSettings, cmd::Start, cmd::Stop, cmd::FindDelay, cmd::CancelFind,
                   cmd::AcceptFind, cmd::SetDelay, cmd::ClearAccumulated, cmd::ResetMeter,
                   cmd::Snap, cmd::Store, cmd::Discard, cmd::Edit, cmd::New, cmd::Open, cmd::Save,
                   cmd::SaveAs, cmd::Rename, cmd::Delete, cmd::Import, cmd::Export, cmd::AddMicCal,
                   cmd::RemoveMicCal, cmd::Shutdown, cmd::SplLog> {
    using variant::variant;
    bool operator==(const Command&) const = default;

    // Compact RON and one "\n"; fails only past the nesting limit.
    Result<std::string> to_line() const;
    // One whole command; the line end and trailing blanks may stay. The error is
    // "line:column: message". A line whose lists would take more memory than the line's own
    // size (and 1 MiB) is refused as soon as they do, before the memory is taken.
    static Result<Command> from_line(std::string_view line);
};

}  // namespace kv::proto
