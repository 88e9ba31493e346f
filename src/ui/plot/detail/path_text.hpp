#pragma once
// The text of SVG paths and hover rows, shared by every path builder of the folder so that one
// rule makes every curve. Not thread-bound; each builder is used by one call.
#include <cstddef>
#include <string>

#include "util/number_text.hpp"

namespace kv::ui::plot::detail {

// Characters reserved per point of a path; an area has kAreaExtra more for its closing edges.
inline constexpr std::size_t kPathCharsPerPoint = 14;
inline constexpr std::size_t kAreaExtra = 32;

// "{:.0}": ties to even from the exact value, "-0" for a negative value that rounds to zero,
// "NaN" for every NaN; the same text as num::append_fixed, several times faster for the values a
// path holds. Most of a frame's text is these coordinates.
void append_whole(std::string& out, float v);

// "{:.N}", as above.
inline void append_num(std::string& out, float v, int decimals) {
    if (decimals == 0) {
        append_whole(out, v);
    } else {
        num::append_fixed(out, v, decimals);
    }
}

// A curve's path text: drawn points joined by "M" and "L", a subpath ended at every point that is
// not drawn, and "h2" after a subpath of one point so that it shows as a short dash.
class CurveText {
  public:
    // With `phase`, a jump of more than 500 in y (a wrap of the phase) starts a new subpath.
    CurveText(std::size_t points, bool phase);

    // A point the curve's rule rejects: it ends the current subpath.
    void skip() { end_run(); }
    // A point that passed the rule; a y that is not a number is skipped like a rejected point.
    void draw(float x, float y);
    // The text, with the last subpath ended.
    std::string finish();

  private:
    void end_run();

    std::string out_;
    std::size_t run_ = 0;  // points in the current subpath
    float last_y_ = 0.0f;
    bool phase_;
};

// An area's path text: "M0 1000", "L{x} {y}" per value (nothing skipped), "L1000 1000Z".
class AreaText {
  public:
    explicit AreaText(std::size_t points);
    void add(float x, float y);
    std::string finish();

  private:
    std::string out_;
};

}  // namespace kv::ui::plot::detail
