#pragma once
// An owner state wired to channels the test holds: a client's receiver of the delta ring, the
// frames slot, the owner channel, the disk channel; a manual clock and a scripted audio runtime;
// a private configuration folder.
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/owner.hpp"
#include "engine/state.hpp"
#include "engine/testing/fake_audio.hpp"
#include "util/clock.hpp"
#include "util/testing/scratch.hpp"

namespace kv::engine::test {

struct Sent {
    std::optional<ClientId> origin;
    std::uint32_t line = 0;
    proto::Delta delta;
};

class OwnerFixture {
  public:
    explicit OwnerFixture(settings::EngineSettings settings = settings::EngineSettings::defaults())
        : xdg_("XDG_CONFIG_HOME", dir_.path().string()) {
        state = initial_state(std::move(settings));
        state.clock = &clock;
        state.audio = &audio;
        auto [owner_tx, owner_rx] = channel<OwnerMsg>();
        state.owner_tx = std::move(owner_tx);
        owner = std::move(owner_rx);
        auto [disk_tx, disk_rx] = channel<project::DiskMsg>();
        state.disk_jobs = std::move(disk_tx);
        disk = std::move(disk_rx);
        auto [deltas_tx, deltas_rx] = broadcast<PublishedDelta>(kDeltaRingSize);
        state.deltas_tx = std::move(deltas_tx);
        client = std::move(deltas_rx);
        auto [frames_tx, frames_rx] = latest<FramesValue>(make_frames(proto::Frames{}));
        state.frames_tx = std::move(frames_tx);
        frames = std::move(frames_rx);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            run_lines_ = fds[0];
            state.run_line_fd = fds[1];
        }
    }
    ~OwnerFixture() {
        ::close(run_lines_);
        ::close(state.run_line_fd);
    }

    // Everything published since the last call.
    std::vector<Sent> sent() {
        std::vector<Sent> out;
        for (auto r = client.try_recv(); r.ok(); r = client.try_recv())
            out.push_back({r->origin, r->line, r->delta.delta()});
        return out;
    }

    // The deltas since the last call that hold a T.
    template <class T>
    std::vector<T> sent_of() {
        std::vector<T> out;
        for (auto& s : sent())
            if (auto* t = std::get_if<T>(&s.delta)) out.push_back(*t);
        return out;
    }

    // What the supervisor would have read since the last call.
    std::string run_lines() {
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = ::read(run_lines_, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

    // The frames value the last tick left in the slot, if it raised the version.
    std::optional<proto::Frames> new_frames() {
        auto v = frames.take();
        if (!v) return std::nullopt;
        return (*v)->frames;
    }

    const std::filesystem::path& config() const { return config_; }
    std::filesystem::path config_path(std::string_view name) const { return config_ / name; }

    void advance(std::chrono::milliseconds step) { clock.advance(step); }

  private:
    kv::test::ScratchDir dir_;
    kv::test::ScopedEnv xdg_;
    std::filesystem::path config_ = dir_.path() / "velmora" / "karvelt" / "config";
    int run_lines_ = -1;

  public:
    ManualClock clock;
    FakeAudio audio;
    EngineState state;
    Receiver<OwnerMsg> owner;
    Receiver<project::DiskMsg> disk;
    DeltaReceiver client;
    FramesReceiver frames;
};

// Settings whose measurement input is `pulse:mic` on PulseAudio.
inline settings::EngineSettings with_input(settings::View view = settings::View::Transfer) {
    auto s = settings::EngineSettings::defaults();
    s.host = "PulseAudio";
    s.device = "pulse:mic";
    s.device_name = "Mic";
    s.view = view;
    return s;
}

}  // namespace kv::engine::test
