#include "project/strip_records.hpp"

#include <utility>

namespace kv::project {

Source Source::named(std::string name) {
    Source s;
    s.name = std::move(name);
    // 40·400^((i + 0.5)/6): six bands spread evenly over 40 Hz … 16 kHz.
    for (float hz : {65.90196f, 178.88544f, 485.56976f, 1318.0391f, 3577.7087f, 9711.3975f}) {
        s.bands.push_back(Band{hz, 0.0f, 2.0f, false, BandKind::Peak});
    }
    return s;
}

}  // namespace kv::project
