#include <unistd.h>

#include "proto/records.hpp"
#include "util/process.hpp"

namespace kv::proto {

Hello Hello::of_this_process() {
    return Hello{kProtocolVersion, build_stamp(), static_cast<std::uint32_t>(::getpid())};
}

}  // namespace kv::proto
