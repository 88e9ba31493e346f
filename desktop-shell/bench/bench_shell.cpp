// The cost of one large edit batch end to end: the C++ side renders and writes a batch that
// makes 3000 nodes, the real page in WebKitGTK applies it and acknowledges it. Beside it the
// floor of that figure: the same bytes through the edit socket to a client in this process
// that acknowledges at once. Run on a display: tools/with-display.sh bench_shell
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "desktop-shell/dispatch.hpp"
#include "desktop-shell/gtk_window.hpp"
#include "desktop-shell/testing/edit_client.hpp"
#include "desktop-shell/testing/fake_window.hpp"
#include "desktop-shell/testing/page_client.hpp"
#include "desktop-shell/testing/shell_fixture.hpp"
#include "dravik/dravik.hpp"
#include "util/base64.hpp"

namespace {

using namespace dravik;
using namespace std::chrono_literals;

constexpr int kRows = 600;  // 5 nodes a row: div, span, text, span, text

std::optional<Signal<int>> round_signal;

// Each round replaces the whole table (its outer tag alternates), so its batch creates all 3000
// nodes anew and removes the old ones.
Node table() {
    auto round = use_signal([] { return 0; });
    round_signal = round;
    const int r = round.read();
    std::vector<Node> rows;
    rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i)
        rows.push_back(
            el("div")
                .attr("class", "row")
                .child(el("span").attr("class", "label").child(text("row " + std::to_string(i))))
                .child(el("span").attr("class", "value").child(text(std::to_string(i * 7 + r)))));
    return (r % 2 == 0 ? el("section") : el("article")).children(std::move(rows));
}

// `shown`: in a window on the screen, whose page lays out and paints each batch before it can
// take the next; hidden, the same window realized but never shown, which paints nothing, so
// what is left beside the page's apply is the road there and back.
void edit_batch_round_trip(benchmark::State& state, bool shown) {
    if (!kv::shell::test::start_gtk()) {
        state.SkipWithError("no display: run through tools/with-display.sh");
        return;
    }
    kv::shell::Config config;
    if (!shown) {
        auto attributes = config.window();
        attributes.visible = false;
        config.set_window(std::move(attributes));
    }
    kv::shell::test::ShellFixture fixture(std::make_unique<VirtualDom>(table, "table"),
                                          std::move(config));
    auto* w = fixture.window();
    auto settled = [&] { return w && !w->edits->in_flight() && w->edits->writer().empty(); };
    const bool loaded = fixture.wait([&] {
        w = fixture.window();
        return w && w->edits->writer().next_sequence() > 1 && settled();
    });
    if (!loaded || fixture.page_html().find("row 599") == std::string::npos) {
        state.SkipWithError("the page did not take the first batch");
        return;
    }
    // Where the time goes: the page's own share (decoding and applying each batch), how long
    // a batch waited in the page before that (from its arrival) and the time from one apply's
    // end to the next batch's arrival are counted in the page and shown beside the round trip;
    // the window's share (the render and the batch written) here. Of the time between, the
    // acknowledgement's road to the window and the window's share are a few ms; the rest is the
    // page's work after a batch (style, layout, paint) and the road of the next batch into it.
    (void)fixture.eval(
        "const b = window.pageBridge; const apply = b.applyBatch.bind(b);\n"
        "const receive = b.receiveBatch.bind(b);\n"
        "window.__applied = {ms: 0, n: 0, waited: 0, between: 0, m: 0, last: null, arrived: []};\n"
        "b.receiveBatch = (d, s) => { const a = window.__applied, now = performance.now();\n"
        "  if (a.last !== null) { a.between += now - a.last; a.m++; }\n"
        "  a.arrived.push(now);\n"
        "  receive(d, s); };\n"
        "b.applyBatch = (d) => { const t = performance.now();\n"
        "  const at = window.__applied.arrived.shift(); if (at !== undefined)\n"
        "    window.__applied.waited += t - at;\n"
        "  apply(d);\n"
        "  window.__applied.last = performance.now();\n"
        "  window.__applied.ms += window.__applied.last - t; window.__applied.n++; };\n"
        "return true;");
    double render_ms = 0;
    int round = 0;
    for (auto _ : state) {
        const std::uint32_t sent_before = w->edits->writer().next_sequence();
        const auto set_at = std::chrono::steady_clock::now();
        round_signal->set(++round);
        if (!fixture.wait([&] { return w->edits->writer().next_sequence() > sent_before; })) {
            state.SkipWithError("a batch was not written");
            break;
        }
        render_ms +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - set_at)
                .count();
        // Done once the batch of this round has gone out and the page has acknowledged it.
        if (!fixture.wait(
                [&] { return w->edits->writer().next_sequence() > sent_before && settled(); })) {
            state.SkipWithError("a batch was not acknowledged");
            break;
        }
    }
    if (auto applied = fixture.eval("return window.__applied;");
        applied && applied->is_object() && applied->value("n", 0) > 0) {
        state.counters["page_apply_ms"] = applied->value("ms", 0.0) / applied->value("n", 1);
        state.counters["page_wait_ms"] = applied->value("waited", 0.0) / applied->value("n", 1);
        if (applied->value("m", 0) > 0)
            state.counters["page_between_ms"] =
                applied->value("between", 0.0) / applied->value("m", 1);
    }
    if (state.iterations() > 0)
        state.counters["window_ms"] = render_ms / static_cast<double>(state.iterations());
    auto last = fixture.eval("return document.querySelectorAll('#main .row').length;");
    if (!last || *last != kRows) state.SkipWithError("the page does not show the table");
    state.SetItemsProcessed(state.iterations() * kRows * 5);
    round_signal.reset();
}

void BM_EditBatchRoundTrip3000(benchmark::State& state) {
    edit_batch_round_trip(state, true);
}
BENCHMARK(BM_EditBatchRoundTrip3000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EditBatchRoundTrip3000Hidden(benchmark::State& state) {
    edit_batch_round_trip(state, false);
}
BENCHMARK(BM_EditBatchRoundTrip3000Hidden)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer of the round trip: the page alone makes the same 600 rows with its own DOM calls in
// place of the old ones, and WebKit's style and layout of them is then asked for at once. No
// batch, no acknowledgement, no paint: what is left is WebKit's own work for this content, the
// least any round of the shown window can take. The time is the page's (manual time).
void BM_PageTable3000(benchmark::State& state) {
    if (!kv::shell::test::start_gtk()) {
        state.SkipWithError("no display: run through tools/with-display.sh");
        return;
    }
    kv::shell::test::ShellFixture fixture(std::make_unique<VirtualDom>(table, "table"),
                                          kv::shell::Config{});
    if (!fixture.wait([&] { return fixture.page_has("#main .row"); })) {
        state.SkipWithError("the page did not take the first batch");
        return;
    }
    // No batch comes after the first: the rows below are the page's own.
    const std::string round_script =
        "const round = (window.__round = (window.__round || 0) + 1);\n"
        "const t0 = performance.now();\n"
        "const table = document.createElement(round % 2 ? 'article' : 'section');\n"
        "for (let i = 0; i < " +
        std::to_string(kRows) +
        "; i++) {\n"
        "  const row = document.createElement('div'); row.className = 'row';\n"
        "  const label = document.createElement('span'); label.className = 'label';\n"
        "  label.textContent = 'row ' + i;\n"
        "  const value = document.createElement('span'); value.className = 'value';\n"
        "  value.textContent = String(i * 7 + round);\n"
        "  row.append(label, value); table.append(row);\n"
        "}\n"
        "document.getElementById('main').replaceChildren(table);\n"
        "const t1 = performance.now();\n"
        "void document.body.offsetHeight;\n"
        "return [t1 - t0, performance.now() - t1];";
    double build_ms = 0;
    double layout_ms = 0;
    for (auto _ : state) {
        auto times = fixture.eval(round_script);
        if (!times || !times->is_array() || times->size() != 2) {
            state.SkipWithError("the page did not answer");
            break;
        }
        const double build = (*times)[0].get<double>();
        const double layout = (*times)[1].get<double>();
        build_ms += build;
        layout_ms += layout;
        state.SetIterationTime((build + layout) / 1000.0);
    }
    if (state.iterations() > 0) {
        state.counters["page_build_ms"] = build_ms / static_cast<double>(state.iterations());
        state.counters["page_layout_ms"] = layout_ms / static_cast<double>(state.iterations());
    }
    auto rows = fixture.eval("return document.querySelectorAll('#main .row').length;");
    if (!rows || *rows != kRows) state.SkipWithError("the page does not show the table");
    state.SetItemsProcessed(state.iterations() * kRows * 5);
}
BENCHMARK(BM_PageTable3000)->Unit(benchmark::kMillisecond)->UseManualTime();

// The bytes of one round's batch, as the page above receives them.
std::vector<std::uint8_t> table_batch() {
    VirtualDom dom(table, "table");
    EditWriter writer;
    dom.rebuild(writer);
    (void)writer.finish();
    round_signal->set(1);
    dom.render_immediate(writer);
    auto bytes = writer.finish();
    round_signal.reset();
    return bytes;
}

void BM_EditBatchLoopback3000(benchmark::State& state) {
    using namespace kv::shell;
    auto socket = EditSocket::start();
    if (!socket) {
        state.SkipWithError("the edit socket did not start");
        return;
    }
    const std::uint32_t webview = (*socket)->take_webview_id();
    const auto info = (*socket)->info();
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(table_batch());

    std::atomic<bool> client_ok{true};
    std::thread client([&] {
        auto page = kv::shell::test::EditClient::connect(
            info.port, fmt::format("/{}/{}", webview, encode_key_base64(info.client_key)));
        if (!page || !page->read()) {
            client_ok = false;
            return;
        }
        while (auto m = page->read())
            if (m->binary && !page->ack()) break;
    });

    std::mutex mutex;
    std::condition_variable changed;
    std::uint32_t sequence = 0;
    for (auto _ : state) {
        auto [notifier, receiver] = applied_notifier();
        (*socket)->connections()->queue(webview, EditBatch{bytes, ++sequence, std::move(notifier)});
        bool woken = false;
        if (receiver.wait([&] {
                std::lock_guard lock(mutex);
                woken = true;
                changed.notify_one();
            })) {
            std::unique_lock lock(mutex);
            if (!changed.wait_for(lock, 10s, [&] { return woken; })) break;
        }
        if (receiver.state() != BatchState::Applied || !client_ok) {
            state.SkipWithError("a batch was not acknowledged");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes->size()));
    state.counters["batch_bytes"] = static_cast<double>(bytes->size());
    (*socket)->connections()->remove(webview);
    client.join();
}
BENCHMARK(BM_EditBatchLoopback3000)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------------------------
// Page events and queries

int clicks = 0;

Node click_root() {
    return el("button").attr("id", "target").on("click", [] { ++clicks; });
}

std::unique_ptr<kv::shell::test::ShellFixture> click_page(benchmark::State& state) {
    if (!kv::shell::test::start_gtk()) {
        state.SkipWithError("no display: run through tools/with-display.sh");
        return nullptr;
    }
    auto fixture = std::make_unique<kv::shell::test::ShellFixture>(
        std::make_unique<VirtualDom>(click_root, "clicks"), kv::shell::Config{});
    if (!fixture->wait([&] {
            auto id = fixture->eval("return document.getElementById('target') !== null;");
            return id && *id == kv::shell::Json(true);
        })) {
        state.SkipWithError("the page did not come");
        return nullptr;
    }
    return fixture;
}

const char* const kMouse =
    R"({"alt_key":false,"button":0,"buttons":1,"client_x":1,"client_y":2,"ctrl_key":false,)"
    R"("meta_key":false,"offset_x":0,"offset_y":0,"page_x":1,"page_y":2,"screen_x":1,)"
    R"("screen_y":2,"shift_key":false})";

// A page script posts 1000 click events through the synchronous request, each answered by the
// listener in C++; the figure is per event.
void BM_SyncEventRoundTrip(benchmark::State& state) {
    auto fixture = click_page(state);
    if (!fixture) return;
    const std::string script =
        std::string(
            "const b = window.pageBridge;\n"
            "const id = b.idOf(document.getElementById('target'));\n"
            "const data = ") +
        kMouse +
        ";\nfor (let i = 0; i < 1000; i++)\n"
        "  b.postEventSync({name: 'click', element: id, data, bubbles: true});\n"
        "return true;";
    clicks = 0;
    for (auto _ : state) {
        if (!fixture->eval(script)) {
            state.SkipWithError("the page's events did not go");
            break;
        }
    }
    if (clicks != static_cast<int>(state.iterations()) * 1000)
        state.SkipWithError("not every event reached the listener");
    state.SetItemsProcessed(state.iterations() * 1000);
    state.counters["per_event"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1000,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SyncEventRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// WebKit's own part of that road: the same 1000 synchronous requests, with the same header, to a
// scheme of a web view of its own whose handler answers at once with a fixed body. What the shell
// adds is the difference to the figure above.
void BM_SyncRequestFloor(benchmark::State& state) {
    if (!kv::shell::test::start_gtk()) {
        state.SkipWithError("no display: run through tools/with-display.sh");
        return;
    }
    WebKitWebContext* context = webkit_web_context_new();
    // Registered as the shell registers its own scheme: without it the page's requests to its
    // own scheme are refused as coming from another origin, and the floor measured nothing.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "floor");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "floor");
    webkit_web_context_register_uri_scheme(
        context, "floor",
        [](WebKitURISchemeRequest* request, gpointer) {
            static const char kPage[] = "<!DOCTYPE html><title>floor</title>";
            static const char kReply[] = R"({"preventDefault":false})";
            const bool page = std::string_view(webkit_uri_scheme_request_get_path(request)) == "/";
            const char* body = page ? kPage : kReply;
            const auto size = static_cast<gssize>(page ? sizeof kPage - 1 : sizeof kReply - 1);
            GInputStream* stream = g_memory_input_stream_new_from_data(body, size, nullptr);
            WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, size);
            webkit_uri_scheme_response_set_content_type(answer,
                                                        page ? "text/html" : "application/json");
            webkit_uri_scheme_request_finish_with_response(request, answer);
            g_object_unref(answer);
            g_object_unref(stream);
        },
        nullptr, nullptr);
    GtkWidget* window = gtk_offscreen_window_new();
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    bool loaded = false;
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                     }),
                     &loaded);
    webkit_web_view_load_uri(view, "floor://page/");
    // As the shell's loop waits: blocking, with a tick to look at the clock.
    auto run_until = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        const guint tick = g_timeout_add(
            5, [](gpointer) -> gboolean { return TRUE; }, nullptr);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            g_main_context_iteration(nullptr, TRUE);
        g_source_remove(tick);
        return done();
    };
    // In a function of its own: a second run of top-level const and let in the same page is a
    // redeclaration, which throws, and every run after the first answered nothing.
    const std::string script = std::string(
                                   "(() => {\n"
                                   "const body = JSON.stringify({name: 'click', element: 1, "
                                   "data: ") +
                               kMouse +
                               ", bubbles: true});\n"
                               "let answered = 0;\n"
                               "for (let i = 0; i < 1000; i++) {\n"
                               "  const r = new XMLHttpRequest();\n"
                               "  r.open('POST', 'floor://page/__events', false);\n"
                               "  r.setRequestHeader('Content-Type', 'application/json');\n"
                               "  r.setRequestHeader('dravik-data', btoa(body));\n"
                               "  r.send();\n"
                               "  if (JSON.parse(r.responseText).preventDefault === false) "
                               "answered++;\n"
                               "}\n"
                               "return answered;\n"
                               "})()";
    if (!run_until([&] { return loaded; })) state.SkipWithError("the page did not come");
    for (auto _ : state) {
        if (!loaded) break;
        std::optional<double> answered;
        webkit_web_view_evaluate_javascript(
            view, script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* object, GAsyncResult* result, gpointer data) {
                auto& out = *static_cast<std::optional<double>*>(data);
                out = -1;
                if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(
                        WEBKIT_WEB_VIEW(object), result, nullptr)) {
                    if (jsc_value_is_number(v)) out = jsc_value_to_double(v);
                    g_object_unref(v);
                }
            },
            &answered);
        if (!run_until([&] { return answered.has_value(); }) || *answered != 1000) {
            state.SkipWithError("not every request was answered");
            break;
        }
    }
    gtk_widget_destroy(window);
    g_object_unref(context);
    state.SetItemsProcessed(state.iterations() * 1000);
    state.counters["per_event"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1000,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SyncRequestFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The shell's part of one such event without a web view: the header read, decoded and
// dispatched to the listener, the answer written.
void BM_SyncEventInProcess(benchmark::State& state) {
    using namespace kv::shell;
    kv::shell::test::AppHarness harness(std::make_unique<VirtualDom>(click_root, "clicks"),
                                        Config{});
    harness.ipc(1, "initialize");
    auto* w = harness.app->find_webview(1);
    kv::shell::test::PageClient page;
    if (!page.connect(w->edits->edits_url(), w->edits->server_key_text())) {
        state.SkipWithError("no page");
        return;
    }
    auto batch = page.receive();
    if (!batch) {
        state.SkipWithError("no first batch");
        return;
    }
    page.apply(*batch);
    const auto target = page.dom.find("button", "id", "target");
    if (!target) {
        state.SkipWithError("no button");
        return;
    }
    const std::string event = std::string(R"({"name":"click","element":)") +
                              std::to_string(*target) + R"(,"data":)" + kMouse +
                              R"(,"bubbles":true})";
    Request request{"POST", "dravik://index.html//__events", "//__events", {}, {}};
    request.headers = {{"Content-Type", "application/json"},
                       {"dravik-data", kv::base64::encode(event)}};
    clicks = 0;
    std::size_t answered = 0;
    for (auto _ : state) {
        handle_sync_event_request(*w, request,
                                  Responder([&](Response r) { answered += r.body.size(); }));
    }
    if (clicks != static_cast<int>(state.iterations()))
        state.SkipWithError("not every event reached the listener");
    benchmark::DoNotOptimize(answered);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncEventInProcess)->Unit(benchmark::kMicrosecond);

Task<void> query_once(bool* done, bool* ok) {
    auto result = co_await eval("return 1;").join();
    *ok = result && *result == 1;
    *done = true;
}

// A component's evaluation end to end: the wrapper out, the script run, its value back.
void BM_QueryRoundTrip(benchmark::State& state) {
    auto fixture = click_page(state);
    if (!fixture) return;
    auto* w = fixture->window();
    for (auto _ : state) {
        bool done = false, ok = false;
        w->dom->in_scope(w->dom->root_scope(), [&] { spawn(query_once(&done, &ok)); });
        w->wake();
        if (!fixture->wait([&] { return done; }) || !ok) {
            state.SkipWithError("the query was not answered");
            break;
        }
    }
}
BENCHMARK(BM_QueryRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same script through the web view's evaluation alone.
void BM_EvaluateBare(benchmark::State& state) {
    auto fixture = click_page(state);
    if (!fixture) return;
    auto* view =
        dynamic_cast<kv::shell::GtkPageView*>(fixture->window()->native.view.get())->webkit();
    for (auto _ : state) {
        bool done = false;
        webkit_web_view_evaluate_javascript(
            view, "1", -1, nullptr, nullptr, nullptr,
            [](GObject* object, GAsyncResult* result, gpointer data) {
                if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(
                        WEBKIT_WEB_VIEW(object), result, nullptr))
                    g_object_unref(v);
                *static_cast<bool*>(data) = true;
            },
            &done);
        if (!fixture->wait([&] { return done; })) {
            state.SkipWithError("no answer");
            break;
        }
    }
}
BENCHMARK(BM_EvaluateBare)->Unit(benchmark::kMillisecond)->UseRealTime();

// A query's road without the shell: one evaluation out and one IPC message back, the message's
// arrival timed.
void BM_EvaluatePostBare(benchmark::State& state) {
    auto fixture = click_page(state);
    if (!fixture) return;
    auto* view =
        dynamic_cast<kv::shell::GtkPageView*>(fixture->window()->native.view.get())->webkit();
    int arrived = 0;
    const gulong handler = g_signal_connect(
        webkit_web_view_get_user_content_manager(view), "script-message-received::ipc",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
            ++*static_cast<int*>(data);
        }),
        &arrived);
    for (auto _ : state) {
        const int before = arrived;
        webkit_web_view_evaluate_javascript(
            view, R"(window.ipc.postMessage('{"method":"bench","params":1}'); 1)", -1, nullptr,
            nullptr, nullptr, nullptr, nullptr);
        if (!fixture->wait([&] { return arrived > before; })) {
            state.SkipWithError("no message");
            break;
        }
    }
    g_signal_handler_disconnect(webkit_web_view_get_user_content_manager(view), handler);
}
BENCHMARK(BM_EvaluatePostBare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
