#pragma once
// The target curve of the EQ fit: flat, or the live-PA house curve with its bass part scaled.

namespace kv::strip {

// The target in dB at f. With `on` false the target is flat at 0 dB whatever `bass_db` is;
// otherwise the house curve, its bass part scaled so that its peak is `bass_db`.
float target_db(float bass_db, bool on, float f);

}  // namespace kv::strip
