#pragma once
// Catches what one log target writes while it is alive, for tests that check log lines.
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace kv::test {

struct LoggedLine {
    spdlog::level::level_enum level;
    std::string message;
};

class LogCapture {
  public:
    // Install before the code under test starts logging from other threads, and let it go only
    // after they have stopped.
    explicit LogCapture(std::string_view target)
        : logger_(log::log_target(target)), sink_(std::make_shared<Sink>()) {
        logger_.sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = logger_.sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LoggedLine> lines() const {
        std::lock_guard lock(sink_->seen_mu);
        return sink_->seen;
    }

    // The same lines as "LEVEL message" texts, LEVEL being spdlog's name of the level.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            const auto level = spdlog::level::to_string_view(l.level);
            out.push_back(std::string(level.data(), level.size()) + ' ' + l.message);
        }
        return out;
    }

  private:
    struct Sink final : spdlog::sinks::base_sink<std::mutex> {
        mutable std::mutex seen_mu;
        std::vector<LoggedLine> seen;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard lock(seen_mu);
            seen.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}
    };

    spdlog::logger& logger_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace kv::test
