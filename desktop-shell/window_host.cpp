#include "desktop-shell/window_host.hpp"

#include <unistd.h>

#include <utility>

#include "desktop-shell/app.hpp"
#include "desktop-shell/desktop.hpp"
#include "desktop-shell/gtk_window.hpp"
#include "desktop-shell/page_ready.hpp"
#include "desktop-shell/save_dialog.hpp"
#include "log/log.hpp"
#include "ui/window/menu.hpp"

namespace kv::shell {

namespace {

class ShellWindowHost final : public ui::window::WindowHost {
  public:
    dravik::Task<bool> reveal_when_styled() override {
        auto shown = [](std::shared_ptr<DesktopService> s) -> dravik::Task<bool> {
            if (!s) co_return false;
            co_return co_await await_page_ready(std::move(s));
        };
        return shown(service());
    }

    bool page_recovering() const override {
        auto s = service();
        return s && s->recovering_since().has_value();
    }

    std::uint64_t add_menu_handler(std::function<void(const std::string&)> handler) override {
        auto s = service();
        if (!s) return 0;
        const std::size_t slot = s->shared()->handlers.add(
            [handler = std::move(handler)](const LoopEvent& event) {
                const auto* shell_event = std::get_if<ShellEvent>(&event);
                if (!shell_event) return;
                if (const auto* menu = std::get_if<ev::MenuEvent>(shell_event)) handler(menu->id);
            },
            s->window_id());
        // Slot ids start at 0; 0 stays "none" here.
        return slot + 1;
    }

    void remove_menu_handler(std::uint64_t id) override {
        if (id == 0) return;
        if (auto s = service()) s->shared()->handlers.remove(id - 1);
    }

    void set_close_handler(std::function<bool()> handler) override {
        if (auto s = service()) s->set_close_request_handler(std::move(handler));
    }

    std::shared_ptr<ui::window::OpenFileChooser> open_chooser() override {
        return gtk_open_file_chooser(dialog_parent());
    }
    std::shared_ptr<ui::panels::SaveFileChooser> save_chooser() override {
        return gtk_save_file_chooser(dialog_parent());
    }

    void request_close() override {
        if (auto s = service()) s->request_close();
    }

    void exit_process(int code) override {
        log::flush_log_guard();
        ::_exit(code);
    }

    void open_logs_folder() override { log::open_logs_folder(); }

    void set_page_background(std::uint32_t rgb) override {
        if (auto s = service())
            s->set_page_background(Rgba{static_cast<std::uint8_t>(rgb >> 16),
                                        static_cast<std::uint8_t>(rgb >> 8),
                                        static_cast<std::uint8_t>(rgb), 255});
    }

  private:
    // The window as each dialog opens; none once it is gone.
    DialogParent dialog_parent() const {
        return [service = std::weak_ptr<DesktopService>(service())]() -> GtkWindow* {
            auto s = service.lock();
            auto* native = s ? dynamic_cast<GtkNativeWindow*>(s->native_window()) : nullptr;
            return native ? native->gtk() : nullptr;
        };
    }

    // The first lookup is made from a component of the window; later calls may come from
    // anywhere on the main thread.
    std::shared_ptr<DesktopService> service() const {
        if (auto held = service_.lock()) return held;
        auto found = desktop_service();
        if (found) service_ = found;
        return found;
    }
    mutable std::weak_ptr<DesktopService> service_;
};

}  // namespace

std::shared_ptr<ui::window::WindowHost> window_host() {
    return std::make_shared<ShellWindowHost>();
}

MenuBar window_menu_bar(std::string_view version) {
    MenuBar bar;
    for (const auto& sub : ui::window::menu_model(version)) {
        Submenu out{std::string(sub.title), {}};
        for (const auto& e : sub.entries) {
            MenuItem item;
            item.kind = e.kind == supervisor::MenuEntry::Kind::Separator ? MenuItem::Kind::Separator
                                                                         : MenuItem::Kind::Item;
            item.id = std::string(e.id);
            item.text = e.text;
            item.accelerator = std::string(e.accelerator);
            item.enabled = e.enabled;
            out.items.push_back(std::move(item));
        }
        bar.submenus.push_back(std::move(out));
    }
    return bar;
}

}  // namespace kv::shell
