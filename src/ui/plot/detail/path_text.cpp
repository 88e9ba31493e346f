#include "ui/plot/detail/path_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace kv::ui::plot::detail {

void append_whole(std::string& out, float v) {
    // Below 2^52 a float's value, its floor and the difference between them are exact in a
    // double, so the rounding below is the exact one; larger values and NaN take the long way.
    const double d = v;
    if (!(std::fabs(d) < 4.5e15)) {
        num::append_fixed(out, d, 0);
        return;
    }
    const double floor = std::floor(d);
    const double frac = d - floor;
    double r = floor;
    if (frac > 0.5 || (frac == 0.5 && std::fmod(floor, 2.0) != 0.0)) r = floor + 1.0;
    const auto whole = static_cast<std::int64_t>(r);
    if (whole == 0 && std::signbit(d)) {
        out.append("-0");
        return;
    }
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, whole);
    out.append(buf, res.ptr);
}

CurveText::CurveText(std::size_t points, bool phase) : phase_(phase) {
    out_.reserve(points * kPathCharsPerPoint);
}

void CurveText::draw(float x, float y) {
    if (std::isnan(y)) {
        end_run();
        return;
    }
    if (phase_ && run_ > 0 && std::fabs(y - last_y_) > 500.0f) end_run();
    out_.push_back(run_ == 0 ? 'M' : 'L');
    append_num(out_, x, 0);
    out_.push_back(' ');
    append_num(out_, y, 0);
    ++run_;
    last_y_ = y;
}

void CurveText::end_run() {
    if (run_ == 1) out_.append("h2");
    run_ = 0;
}

std::string CurveText::finish() {
    end_run();
    return std::move(out_);
}

AreaText::AreaText(std::size_t points) {
    out_.reserve(points * kPathCharsPerPoint + kAreaExtra);
    out_.append("M0 1000");
}

void AreaText::add(float x, float y) {
    out_.push_back('L');
    append_num(out_, x, 0);
    out_.push_back(' ');
    append_num(out_, y, 0);
}

std::string AreaText::finish() {
    out_.append("L1000 1000Z");
    return std::move(out_);
}

}  // namespace kv::ui::plot::detail
