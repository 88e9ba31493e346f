#pragma once
// A strip as a Compass settings file for output channel 1 of a Galileo processor: the strip's
// chain as it goes out, reduced to the parts the user ticked, written as the channel's
// equalization listing (ten parametric bands, then the shaping and crossover block of the
// strip's shaping model), with notes on what the file cannot carry. Pure functions; any thread.
#include <string>
#include <string_view>

#include "project/strip_records.hpp"
#include "util/result.hpp"

namespace kv::exports {

struct CompassExport {
    std::string channel_name;  // the chain's name with each " / " made one space
    std::string description;   // "Galileo: Karvelt\nOutput Channel: {channel_name}"
    std::string listing;       // settings lines, each ending in a line feed
    std::string notes;         // ", {note}" for each note, in order; empty without notes
};

// `zone` is the position of the strip's zone to export, empty for none.
CompassExport compass_export(const project::Source& strip, std::string_view zone,
                             const project::Parts& parts);

// The file name a save dialog proposes: "{channel_name}.galileoOutputEqualization", with "/"
// and control characters made "_" so that the proposal is one plain file name.
std::string compass_file_name(std::string_view channel_name);

struct CompassFile {
    std::string channel_name;
    std::string bytes;
    std::string notes;
};

// `compass_export` and then the file bytes of its listing; the file writer's error text when it
// refuses the listing.
Result<CompassFile> compass_file_for(const project::Source& strip, std::string_view zone,
                                     const project::Parts& parts);

}  // namespace kv::exports
