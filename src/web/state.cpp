#include "web/state.hpp"

namespace kv::web {

WebState WebState::build(std::optional<std::filesystem::path> page_dir, const WebOptions& options,
                         Mono now) {
    auto bucket = [&](BucketSize size) {
        return std::make_shared<LockedBucket>(size.capacity, size.rate, now);
    };
    WebState state;
    state.page_dir = std::move(page_dir);
    state.engine_addr = options.engine;
    state.remotes = std::make_shared<Permits>(options.remotes);
    state.command_pace = bucket(options.command_pace);
    state.import_pace = bucket(options.import_pace);
    state.start_pace = bucket(options.start_pace);
    state.connect_rate = bucket(options.connect_rate);
    state.file_reads = std::make_shared<AsyncSemaphore>(options.file_reads);
    state.last_settings = std::make_shared<LastSettings>();
    state.command_rate = options.command_rate;
    state.command_burst = options.command_burst;
    return state;
}

}  // namespace kv::web
