#include "desktop-shell/element.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "desktop-shell/query.hpp"
#include "log/log.hpp"

namespace kv::shell {

namespace {

using dravik::MountedError;
using dravik::MountedResult;

MountedError failed_to_query() {
    return MountedError{MountedError::Kind::FailedToQuery, {}};
}
MountedError query_error(std::string text) {
    return MountedError{MountedError::Kind::Query, std::move(text)};
}
MountedError undecodable(const Json& answer) {
    return query_error("Error deserializing query result: " + answer.dump());
}

// Registers the query and hands its script to the page now; the task waits for the answer.
dravik::Task<kv::Result<Json, QueryError>> ask(const std::weak_ptr<DesktopService>& weak,
                                               std::string script) {
    auto service = weak.lock();
    log::ensure(service != nullptr, "Webview should be alive if the element is being queried");
    auto query = std::make_shared<PageQuery>(new_query(std::move(script), service));
    return [](std::shared_ptr<PageQuery> q) -> dravik::Task<kv::Result<Json, QueryError>> {
        co_return co_await q->resolve();
    }(std::move(query));
}

bool read_pair(const Json& v, double& a, double& b) {
    if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number()) return false;
    a = v[0].get<double>();
    b = v[1].get<double>();
    return true;
}

template <class T, class Decode>
dravik::Task<MountedResult<T>> measure(dravik::Task<kv::Result<Json, QueryError>> answer,
                                       Decode decode) {
    auto result = co_await std::move(answer);
    if (!result) co_return kv::Err{query_error(result.error().text())};
    if (result->is_null()) co_return kv::Err{failed_to_query()};
    T value{};
    if (!decode(*result, value)) co_return kv::Err{undecodable(*result)};
    co_return value;
}

dravik::Task<MountedResult<kv::Unit>> act(dravik::Task<kv::Result<Json, QueryError>> answer) {
    auto result = co_await std::move(answer);
    if (!result) co_return kv::Err{query_error(result.error().text())};
    if (!result->is_boolean()) co_return kv::Err{undecodable(*result)};
    if (!result->get<bool>()) co_return kv::Err{failed_to_query()};
    co_return kv::Unit{};
}

const char* behavior_text(dravik::ScrollBehavior b) {
    return b == dravik::ScrollBehavior::Smooth ? "smooth" : "instant";
}
const char* alignment_text(dravik::ScrollAlignment a) {
    switch (a) {
        case dravik::ScrollAlignment::Start:
            return "start";
        case dravik::ScrollAlignment::Center:
            return "center";
        case dravik::ScrollAlignment::End:
            return "end";
        case dravik::ScrollAlignment::Nearest:
            return "nearest";
    }
    return "start";
}

}  // namespace

std::string script_number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buf, end);
}

std::string scroll_to_script(dravik::ElementId id, const dravik::ScrollToOptions& options) {
    return fmt::format(
        "return window.pageBridge.scrollTo({}, {{\"behavior\":\"{}\",\"vertical\":\"{}\","
        "\"horizontal\":\"{}\"}});",
        id, behavior_text(options.behavior), alignment_text(options.vertical),
        alignment_text(options.horizontal));
}

std::string scroll_script(dravik::ElementId id, double x, double y,
                          dravik::ScrollBehavior behavior) {
    return fmt::format("return window.pageBridge.scroll({}, {}, {}, \"{}\");", id, script_number(x),
                       script_number(y), behavior_text(behavior));
}

dravik::Task<MountedResult<dravik::ScrollOffset>> ElementHandle::scroll_offset() {
    return measure<dravik::ScrollOffset>(
        ask(service_, fmt::format("return [window.pageBridge.getScrollLeft({}), "
                                  "window.pageBridge.getScrollTop({})]",
                                  id_, id_)),
        [](const Json& v, dravik::ScrollOffset& out) { return read_pair(v, out.x, out.y); });
}

dravik::Task<MountedResult<dravik::SizePair>> ElementHandle::scroll_size() {
    return measure<dravik::SizePair>(
        ask(service_, fmt::format("return [window.pageBridge.getScrollWidth({}), "
                                  "window.pageBridge.getScrollHeight({})]",
                                  id_, id_)),
        [](const Json& v, dravik::SizePair& out) { return read_pair(v, out.width, out.height); });
}

dravik::Task<MountedResult<dravik::Rect>> ElementHandle::client_rect() {
    return measure<dravik::Rect>(
        ask(service_, fmt::format("return window.pageBridge.getClientRect({});", id_)),
        [](const Json& v, dravik::Rect& out) {
            const Json *origin = nullptr, *size = nullptr;
            if (v.is_object() && v.contains("origin") && v.contains("size")) {
                origin = &v.at("origin");
                size = &v.at("size");
            } else if (v.is_array() && v.size() == 2) {
                origin = &v[0];
                size = &v[1];
            } else {
                return false;
            }
            return read_pair(*origin, out.origin.x, out.origin.y) &&
                   read_pair(*size, out.size.width, out.size.height);
        });
}

dravik::Task<MountedResult<kv::Unit>> ElementHandle::scroll_to(dravik::ScrollToOptions options) {
    return act(ask(service_, scroll_to_script(id_, options)));
}

dravik::Task<MountedResult<kv::Unit>> ElementHandle::scroll(double x, double y,
                                                            dravik::ScrollBehavior behavior) {
    return act(ask(service_, scroll_script(id_, x, y, behavior)));
}

dravik::Task<MountedResult<kv::Unit>> ElementHandle::set_focus(bool focus) {
    return act(ask(service_, fmt::format("return window.pageBridge.setFocus({}, {});", id_,
                                         focus ? "true" : "false")));
}

}  // namespace kv::shell
