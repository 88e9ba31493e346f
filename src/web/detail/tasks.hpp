#pragma once
// How the web remote's detached tasks end: a task that throws is reported as a panic of the
// web remote and ends alone; the process and the other tasks go on.
#include <exception>

#include "log/log.hpp"

namespace kv::web::detail {

inline void report_task_end(std::exception_ptr error) {
    if (error) log::report_panic("web", error);
}

}  // namespace kv::web::detail
