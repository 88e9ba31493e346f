#include "ui/window/derived.hpp"

namespace kv::ui::window {

dravik::Memo<bool> use_finding(const link::EngineLink& link) {
    return dravik::use_memo([run = link.run] { return run.read().finding; });
}

dravik::Memo<bool> use_running(const link::EngineLink& link) {
    return dravik::use_memo([run = link.run] { return run.read().running; });
}

dravik::Memo<std::string> use_project_title(const link::EngineLink& link) {
    return dravik::use_memo([file = link.file] { return project_title_of(file.read()); });
}

dravik::Memo<bool> use_unsaved(const link::EngineLink& link) {
    return dravik::use_memo([file = link.file] { return file.read().dirty; });
}

std::string project_title_of(const project::ProjectFile& file) {
    return file.name.empty() ? std::string("Untitled") : file.name;
}

}  // namespace kv::ui::window
