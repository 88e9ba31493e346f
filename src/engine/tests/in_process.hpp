#pragma once
// The engine started in this process: the fake audio world and a private configuration folder,
// with options the cases start the engine with.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "engine/testing/engine_harness.hpp"
#include "engine/testing/fake_audio.hpp"
#include "util/testing/scratch.hpp"

namespace kv::engine::test {

template <int FlushWaitMs>
class InProcessEngine : public ::testing::Test {
  protected:
    EngineOptions options() {
        EngineOptions o;
        o.audio = &audio;
        o.timing.flush_wait = std::chrono::milliseconds(FlushWaitMs);
        o.run_line_fd = -1;
        return o;
    }
    std::filesystem::path config() const { return dir.path() / "velmora" / "karvelt" / "config"; }

    kv::test::ScratchDir dir;
    kv::test::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path().string()};
    FakeAudio audio;
};

}  // namespace kv::engine::test
