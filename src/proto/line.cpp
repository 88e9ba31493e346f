#include "proto/line.hpp"

#include <boost/system/errc.hpp>

namespace kv::proto {

namespace {

class LineCategory final : public boost::system::error_category {
  public:
    const char* name() const noexcept override { return "karvelt.line"; }
    std::string message(int code) const override {
        switch (static_cast<LineError>(code)) {
            case LineError::too_long:
                return "a line over 64 MiB";
        }
        return "unknown line error";
    }
    boost::system::error_condition default_error_condition(int code) const noexcept override {
        if (static_cast<LineError>(code) == LineError::too_long) {
            return boost::system::errc::make_error_condition(boost::system::errc::bad_message);
        }
        return {code, *this};
    }
};

}  // namespace

const boost::system::error_category& line_category() {
    static const LineCategory category;
    return category;
}

boost::system::error_code make_error_code(LineError e) {
    return {static_cast<int>(e), line_category()};
}

}  // namespace kv::proto
