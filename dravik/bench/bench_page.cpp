// The page interpreter's cost in a real engine: a keyed list of rows (4 nodes each) created,
// reversed and cleared by the batches the framework writes, beside the engine's own HTML parser
// building the same rows from markup (the floor), that parse with every node reached from script
// once, and plain DOM calls making them; the create and the parse also ten in a row, the garbage
// they leave collected within the time. The batches are made here; the page times each
// iteration itself (performance.now) and this program reports those times.
// Engine: DRAVIK_BENCH_ENGINE=chromium (default) or webkit (on a private display).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_dom.hpp"

using namespace dravik;
namespace fs = std::filesystem;

namespace {

constexpr int kIterations = 20;

std::optional<Signal<std::vector<int>>> row_keys;
int row_count = 3000;

Node rows_root() {
    auto keys = use_signal([] {
        std::vector<int> v;
        for (int i = 0; i < row_count; ++i)
            v.push_back(i);
        return v;
    });
    row_keys = keys;
    std::vector<Node> rows;
    for (int k : keys.read())
        rows.push_back(el("li")
                           .key(std::to_string(k))
                           .attr("class", "row")
                           .child(el("span").child(text("row " + std::to_string(k))))
                           .child(el("button").attr("title", "remove")));
    return el("ul").children(std::move(rows));
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = bytes[i] << 16;
        if (i + 1 < bytes.size()) v |= bytes[i + 1] << 8;
        if (i + 2 < bytes.size()) v |= bytes[i + 2];
        out += kDigits[v >> 18 & 63];
        out += kDigits[v >> 12 & 63];
        out += i + 1 < bytes.size() ? kDigits[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
    }
    return out;
}

// The batches of one list size: create (a full rebuild), reverse, clear; and the created markup.
struct Batches {
    std::vector<std::uint8_t> create, reverse, clear;
    std::string markup;
};

Batches make_batches(int rows) {
    row_count = rows;
    Batches out;
    VirtualDom dom(rows_root, "rows");
    EditWriter writer;
    dom.rebuild(writer);
    out.create = writer.finish();
    test::TestDom page;
    if (!replay_batch(out.create, page).ok()) throw std::runtime_error("create batch unreadable");
    out.markup = page.html();
    auto render = [&](std::vector<int> keys) {
        row_keys->set(std::move(keys));
        for (int round = 0; round < 100 && dom.has_work(); ++round) {
            dom.run_until_idle();
            if (dom.has_pending_render()) dom.render_immediate(writer);
        }
        return writer.finish();
    };
    std::vector<int> reversed;
    for (int i = rows - 1; i >= 0; --i)
        reversed.push_back(i);
    out.reverse = render(reversed);
    out.clear = render({});
    row_keys.reset();
    return out;
}

// Per benchmark name, the page's time of each iteration in milliseconds.
using Times = std::map<std::string, std::vector<double>>;

Times run_in_engine() {
    Batches big = make_batches(3000);
    Batches small = make_batches(750);
    nlohmann::json data = {
        {"iterations", kIterations},         {"create", base64(big.create)},
        {"reverse", base64(big.reverse)},    {"clear", base64(big.clear)},
        {"create750", base64(small.create)}, {"markup", big.markup},
    };
    fs::path dir = fs::temp_directory_path() / ("bench_page_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "data.json") << data.dump();
    const char* engine = std::getenv("DRAVIK_BENCH_ENGINE");
    std::string command =
        std::string("KV_WITH_DISPLAY='" KV_WITH_DISPLAY "' DRAVIK_WEBKIT_EVAL='" DRAVIK_WEBKIT_EVAL
                    "' node '" DRAVIK_PAGE_DIR "/engines/bench.mjs' ") +
        (engine ? engine : "chromium") + " '" + (dir / "data.json").string() + "' > '" +
        (dir / "times.json").string() + "'";
    int status = std::system(command.c_str());
    std::ifstream in(dir / "times.json");
    std::string text{std::istreambuf_iterator<char>(in), {}};
    fs::remove_all(dir);
    if (status != 0) throw std::runtime_error("the engine run failed: " + command);
    return nlohmann::json::parse(text).get<Times>();
}

const Times& times() {
    static const Times all = run_in_engine();
    return all;
}

void report(benchmark::State& state, const char* name, int nodes) {
    const auto& list = times().at(name);
    std::size_t i = 0;
    for (auto _ : state)
        state.SetIterationTime(list.at(i++ % list.size()) / 1000.0);
    state.SetItemsProcessed(state.iterations() * nodes);
}

void BM_ApplyCreate3000Rows(benchmark::State& state) {
    report(state, "BM_ApplyCreate3000Rows", 12000);
}
void BM_ApplyReverse3000Rows(benchmark::State& state) {
    report(state, "BM_ApplyReverse3000Rows", 12000);
}
void BM_ApplyClear3000Rows(benchmark::State& state) {
    report(state, "BM_ApplyClear3000Rows", 12000);
}
void BM_ParseHtml3000Rows(benchmark::State& state) {
    report(state, "BM_ParseHtml3000Rows", 12000);
}
// The same parse, then every parsed node reached from script once: the least a create pays that
// gives each node its id as it is made (the engine makes a script object for every node reached).
void BM_ParseHtmlTouched3000Rows(benchmark::State& state) {
    report(state, "BM_ParseHtmlTouched3000Rows", 12000);
}
// The same rows made by the page's own DOM calls, one per node and attribute, with no batch to
// read and no ids to keep: what any interpreter of edits pays at least.
void BM_DomCalls3000Rows(benchmark::State& state) {
    report(state, "BM_DomCalls3000Rows", 12000);
}
void BM_ApplyCreate750Rows(benchmark::State& state) {
    report(state, "BM_ApplyCreate750Rows", 3000);
}
// The create and the parse timed from outside the call: ten in a row, the garbage each leaves
// collected within the time.
void BM_ApplyCreate3000RowsInARow(benchmark::State& state) {
    report(state, "BM_ApplyCreate3000RowsInARow", 12000);
}
void BM_ParseHtml3000RowsInARow(benchmark::State& state) {
    report(state, "BM_ParseHtml3000RowsInARow", 12000);
}

}  // namespace

#define PAGE_BENCH(f) \
    BENCHMARK(f)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMillisecond)
PAGE_BENCH(BM_ApplyCreate3000Rows);
PAGE_BENCH(BM_ApplyReverse3000Rows);
PAGE_BENCH(BM_ApplyClear3000Rows);
PAGE_BENCH(BM_ParseHtml3000Rows);
PAGE_BENCH(BM_ParseHtmlTouched3000Rows);
PAGE_BENCH(BM_DomCalls3000Rows);
PAGE_BENCH(BM_ApplyCreate750Rows);
PAGE_BENCH(BM_ApplyCreate3000RowsInARow);
PAGE_BENCH(BM_ParseHtml3000RowsInARow);
