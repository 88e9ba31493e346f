// Browser messages from anywhere through command admission: a line that passes is one line (no
// line feed in it) and never one that the engine would read as Shutdown; a pong line never
// passes. Pacing waits run on a manual clock, so no input sleeps.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "proto/command.hpp"
#include "tools/fuzz/fuzz_checks.hpp"
#include "util/clock.hpp"
#include "web/admission.hpp"

namespace {

namespace asio = boost::asio;
using fuzz::require;

class ManualIo final : public kv::web::AdmitIo {
  public:
    explicit ManualIo(kv::ManualClock& clock) : clock_(clock) {}
    kv::web::Mono now() const override { return clock_.now(); }
    asio::awaitable<bool> sleep_until(kv::web::Mono until) override {
        if (until > clock_.now()) clock_.set(until);
        co_return true;
    }
    asio::awaitable<std::optional<std::string>> send_ping() override { co_return std::nullopt; }

  private:
    kv::ManualClock& clock_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    kv::ManualClock clock;
    const auto state = kv::web::WebState::build(std::nullopt, kv::web::WebOptions{}, clock.now());
    kv::web::RelayCounters relay(state, clock.now());
    ManualIo io(clock);
    asio::io_context context;
    auto result =
        asio::co_spawn(context, kv::web::admit_line(text, relay, state, io), asio::use_future);
    context.run();
    const kv::web::Admission admission = result.get();
    if (admission.verdict != kv::web::Verdict::passed) return 0;
    require(text.find('\n') == std::string_view::npos);
    require(!text.starts_with("pong"));
    const auto command = kv::proto::Command::from_line(text);
    require(!command.ok() || !std::holds_alternative<kv::proto::cmd::Shutdown>(*command));
    return 0;
}
