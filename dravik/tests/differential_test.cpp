// Differential fuzz of the diff: random trees changed over several renders, each render's diffed
// page compared with a fresh render of the same tree. The batches go through the writer and are
// read back into TestDom, as the page reads them. With DRAVIK_DIFFERENTIAL_OUT set, the scenarios
// (diffed batches, fresh batches, TestDom's markup) are written there as JSON for the page tests,
// which replay them in jsdom and in the real engines. DRAVIK_DIFFERENTIAL_SEEDS sets how many
// trees are tried (DRAVIK_DIFFERENTIAL_FIRST_SEED where they start).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_dom.hpp"
#include "util/base64.hpp"

using namespace dravik;
using namespace dravik::test;

namespace {

// splitmix64: the same trees from the same seed on every platform.
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }
    template <class T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(static_cast<int>(N))];
    }

  private:
    std::uint64_t state_;
};

// A tree as data, so the same tree can be rendered into a diffed page and a fresh one.
struct Spec {
    enum class Kind { Element, Text, Placeholder, Component };
    // How an attribute is given: a text, a flag (true or false) or an optional text left empty.
    enum class Value { Text, True, False, None };
    struct Attr {
        std::string name;
        Value how = Value::Text;
        std::string text;
        friend bool operator==(const Attr&, const Attr&) = default;
    };
    Kind kind = Kind::Element;
    std::string tag;
    bool svg = false;  // started with svg(); an element inside an SVG element is SVG anyway
    std::string text;
    std::optional<std::string> key;
    int variant = 0;  // which of two component functions
    std::vector<Attr> attrs;
    std::vector<Spec> children;
    friend bool operator==(const Spec&, const Spec&) = default;
};

Node build(const Spec& s);

struct SpecProps {
    std::shared_ptr<const Spec> spec;
    friend bool operator==(const SpecProps& a, const SpecProps& b) { return *a.spec == *b.spec; }
};
// A component renders its children as a fragment (none makes the empty node).
Node component_a(const SpecProps& p) {
    std::vector<Node> kids;
    for (const auto& c : p.spec->children)
        kids.push_back(build(c));
    return fragment(std::move(kids));
}
Node component_b(const SpecProps& p) {
    return component_a(p);
}

Node build(const Spec& s) {
    Node n;
    switch (s.kind) {
        case Spec::Kind::Text:
            n = text(s.text);
            break;
        case Spec::Kind::Placeholder:
            n = placeholder();
            break;
        case Spec::Kind::Component:
            n = component(s.variant ? component_b : component_a,
                          SpecProps{std::make_shared<const Spec>(s)}, "spec");
            break;
        case Spec::Kind::Element: {
            Name tag = Name::intern(s.tag);
            n = s.svg ? svg(tag) : el(tag);
            for (const auto& a : s.attrs) {
                Name name = Name::intern(a.name);
                switch (a.how) {
                    case Spec::Value::Text:
                        n.attr(name, a.text);
                        break;
                    case Spec::Value::True:
                    case Spec::Value::False:
                        n.attr(name, a.how == Spec::Value::True);
                        break;
                    case Spec::Value::None:
                        n.attr(name, std::optional<std::string>());
                        break;
                }
            }
            for (const auto& c : s.children)
                n.child(build(c));
            break;
        }
    }
    if (s.key) n.key(*s.key);
    return n;
}

// ---- Random trees and their changes

constexpr const char* kHtmlTags[] = {"div", "span",    "p",     "b",        "ul",
                                     "li",  "section", "input", "textarea", "template"};
constexpr const char* kSvgTags[] = {"g", "rect", "text", "linearGradient"};
// Names that differ only in case are one attribute in HTML and two in SVG. "value" and
// "checked" are live on controls, "start_value" is an input's default value.
constexpr const char* kHtmlNames[] = {"title",      "class",       "data-x",      "hidden",
                                      "aria-label", "lang",        "TITLE",       "Data-X",
                                      "tabIndex",   "tabindex",    "value",       "value",
                                      "VALUE",      "start_value", "start_value", "checked"};
constexpr const char* kSvgNames[] = {"viewBox",       "viewbox", "fill",
                                     "gradientUnits", "class",   "data-x"};
constexpr const char* kValues[] = {"",      "a",     "b c",      "x<y>",
                                   "&amp;", "\"q\"", "\xC3\xA9", "\xC2\xA0"};
constexpr const char* kTexts[] = {"", "t", "a < b", "x & y", "\xC3\xA9t\xC3\xA9", "two"};
constexpr const char* kKeys[] = {"a", "b", "c", "d", "e", "f"};

class Generator {
  public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    Spec root() {
        Spec s;
        s.kind = rng_.chance(30) ? Spec::Kind::Component : Spec::Kind::Element;
        s.tag = "main";
        s.children = children(0, false);
        return s;
    }

    // The next render's tree: most of it kept, parts changed, added, removed or moved.
    Spec change(const Spec& s, int depth = 0, bool in_svg = false) {
        if (depth > 0 && rng_.chance(8)) return node(depth, in_svg);
        Spec out = s;
        switch (s.kind) {
            case Spec::Kind::Text:
                if (rng_.chance(40)) out.text = rng_.pick(kTexts);
                return out;
            case Spec::Kind::Placeholder:
                return out;
            case Spec::Kind::Component:
                if (rng_.chance(10)) out.variant ^= 1;
                break;
            case Spec::Kind::Element:
                if (rng_.chance(6)) out.tag = in_svg || s.svg ? rng_.pick(kSvgTags) : html_tag();
                change_attributes(out, in_svg || s.svg);
                break;
        }
        bool svg_below = in_svg;
        if (out.kind == Spec::Kind::Element)
            svg_below = out.tag != "foreignObject" && (in_svg || out.svg);
        change_children(out.children, depth + 1, svg_below);
        return out;
    }

  private:
    const char* html_tag() { return rng_.pick(kHtmlTags); }

    Spec node(int depth, bool in_svg) {
        Spec s;
        const int roll = rng_.below(100);
        if (roll < 25) {
            s.kind = Spec::Kind::Text;
            s.text = rng_.pick(kTexts);
            return s;
        }
        if (roll < 30) {
            s.kind = Spec::Kind::Placeholder;
            return s;
        }
        if (roll < 42) {
            s.kind = Spec::Kind::Component;
            s.variant = rng_.below(2);
            s.children = children(depth + 1, in_svg);
            return s;
        }
        s.kind = Spec::Kind::Element;
        if (!in_svg && rng_.chance(10)) {
            s.tag = "svg";
            s.svg = true;
            in_svg = true;
        } else if (in_svg && rng_.chance(15)) {
            s.tag = "foreignObject";
            s.svg = true;
        } else {
            s.tag = in_svg ? rng_.pick(kSvgTags) : html_tag();
        }
        for (int i = rng_.below(3); i > 0; --i)
            add_attribute(s, in_svg);
        // Controls often get a value and a default value, in either order.
        if (s.tag == "input" || s.tag == "textarea")
            for (const char* name : {"start_value", "value", "start_value"})
                if (rng_.chance(40)) add_attribute(s, name);
        s.children = children(depth + 1, in_svg && s.tag != "foreignObject");
        return s;
    }

    std::vector<Spec> children(int depth, bool in_svg) {
        std::vector<Spec> out;
        if (depth > 3) return out;
        for (int i = rng_.below(depth == 0 ? 5 : 4); i > 0; --i)
            out.push_back(node(depth, in_svg));
        if (rng_.chance(50)) give_keys(out);
        return out;
    }

    // Distinct keys for every child, now and then one key twice (the diff then goes by
    // position).
    void give_keys(std::vector<Spec>& list) {
        std::vector<std::string> free(std::begin(kKeys), std::end(kKeys));
        for (auto& c : list) {
            if (c.key) std::erase(free, *c.key);
        }
        for (auto& c : list) {
            if (c.key) continue;
            if (free.empty() || rng_.chance(5)) {
                c.key = rng_.pick(kKeys);
                continue;
            }
            auto at = free.begin() + rng_.below(static_cast<int>(free.size()));
            c.key = *at;
            free.erase(at);
        }
    }

    void add_attribute(Spec& s, bool in_svg) {
        add_attribute(s, in_svg ? rng_.pick(kSvgNames) : rng_.pick(kHtmlNames));
    }
    void add_attribute(Spec& s, const char* name) {
        Spec::Attr a;
        a.name = name;
        set_value(a);
        for (auto& existing : s.attrs)
            if (existing.name == a.name) {
                existing = a;
                return;
            }
        s.attrs.push_back(std::move(a));
    }

    void set_value(Spec::Attr& a) {
        const int roll = rng_.below(100);
        a.how = roll < 70   ? Spec::Value::Text
                : roll < 80 ? Spec::Value::True
                : roll < 90 ? Spec::Value::False
                            : Spec::Value::None;
        a.text = a.how == Spec::Value::Text ? rng_.pick(kValues) : "";
    }

    void change_attributes(Spec& s, bool in_svg) {
        for (auto it = s.attrs.begin(); it != s.attrs.end();) {
            if (rng_.chance(15)) {
                it = s.attrs.erase(it);
                continue;
            }
            if (rng_.chance(25)) set_value(*it);
            ++it;
        }
        if (rng_.chance(20)) add_attribute(s, in_svg);
    }

    void change_children(std::vector<Spec>& list, int depth, bool in_svg) {
        for (auto& c : list)
            c = change(c, depth, in_svg);
        if (depth > 4) return;
        const bool keyed = !list.empty() && list.front().key.has_value();
        if (!list.empty() && rng_.chance(20))
            list.erase(list.begin() + rng_.below(static_cast<int>(list.size())));
        if (rng_.chance(20)) {
            auto at = list.begin() + rng_.below(static_cast<int>(list.size()) + 1);
            list.insert(at, node(depth, in_svg));
        }
        if (list.size() > 1 && rng_.chance(25)) {
            for (std::size_t i = list.size() - 1; i > 0; --i)
                std::swap(list[i], list[rng_.below(static_cast<int>(i) + 1)]);
        }
        if (rng_.chance(10)) {
            for (auto& c : list)
                c.key.reset();
            if (!keyed) give_keys(list);
        } else if (keyed) {
            give_keys(list);
        } else {
            for (auto& c : list)
                c.key.reset();
        }
    }

    Rng rng_;
};

// ---- Rendering a tree diffed and fresh

// The markup with each start tag's attributes sorted: a diffed page may hold them in another
// order than a fresh one (an attribute removed and given again goes last), which is no fault.
// Values are printed escaped, so no '>' or '"' stands inside one.
std::string canonical(std::string_view html) {
    std::string out;
    std::size_t at = 0;
    while (at < html.size()) {
        std::size_t open = html.find('<', at);
        if (open == std::string_view::npos || open + 1 >= html.size()) break;
        out.append(html.substr(at, open - at));
        std::size_t close = html.find('>', open);
        std::string_view tag = html.substr(open + 1, close - open - 1);
        std::size_t space = tag.find(' ');
        if (tag.starts_with('/') || tag.starts_with('!') || space == std::string_view::npos) {
            out.append(html.substr(open, close - open + 1));
            at = close + 1;
            continue;
        }
        std::vector<std::string_view> attrs;
        for (std::size_t from = space + 1; from < tag.size();) {
            std::size_t end = tag.find('"', tag.find('"', from) + 1);
            attrs.push_back(tag.substr(from, end + 1 - from));
            from = end + 2;
        }
        std::sort(attrs.begin(), attrs.end());
        out += '<';
        out.append(tag.substr(0, space));
        for (auto a : attrs) {
            out += ' ';
            out.append(a);
        }
        out += '>';
        at = close + 1;
    }
    out.append(html.substr(std::min(at, html.size())));
    return out;
}

std::shared_ptr<const Spec> first_tree;
std::optional<Signal<std::shared_ptr<const Spec>>> tree;

Node differential_root() {
    auto t = use_signal([] { return first_tree; });
    tree = t;
    return build(*t.read());
}

std::vector<std::uint8_t> render(VirtualDom& dom, EditWriter& writer, bool full) {
    if (full) {
        dom.rebuild(writer);
    } else {
        for (int round = 0; round < 100 && dom.has_work(); ++round) {
            dom.run_until_idle();
            if (dom.has_pending_render()) dom.render_immediate(writer);
        }
    }
    return writer.finish();
}

struct Step {
    std::vector<std::uint8_t> batch;
    std::vector<std::uint8_t> fresh;
    std::string html;
};

// A fresh page of the tree: its one full batch and its markup.
std::pair<std::vector<std::uint8_t>, std::string> fresh_render(std::shared_ptr<const Spec> spec) {
    first_tree = std::move(spec);
    VirtualDom dom(differential_root, "differential");
    EditWriter writer;
    auto batch = render(dom, writer, true);
    TestDom page;
    auto read = replay_batch(batch, page);
    EXPECT_TRUE(read.ok()) << read.error();
    return {std::move(batch), page.html()};
}

// Renders `renders` trees of one seed; returns the steps, stopping at the first disagreement.
std::vector<Step> run_seed(std::uint64_t seed, int renders) {
    Generator gen(seed);
    auto spec = std::make_shared<const Spec>(gen.root());
    first_tree = spec;
    VirtualDom dom(differential_root, "differential");
    EditWriter writer;
    TestDom page;
    std::vector<Step> steps;
    std::optional<Signal<std::shared_ptr<const Spec>>> signal;
    std::string before;
    for (int i = 0; i < renders; ++i) {
        if (i > 0) {
            spec = std::make_shared<const Spec>(gen.change(*spec));
            signal->set(spec);
        }
        Step step;
        step.batch = render(dom, writer, i == 0);
        if (i == 0) signal = tree;  // fresh renders below put their own in `tree`
        auto read = replay_batch(step.batch, page);
        EXPECT_TRUE(read.ok()) << "seed " << seed << " render " << i << ": " << read.error();
        step.html = page.html();
        auto [fresh_batch, fresh_html] = fresh_render(spec);
        step.fresh = std::move(fresh_batch);
        EXPECT_EQ(canonical(step.html), canonical(fresh_html))
            << "seed " << seed << " render " << i << ", diffed from:\n"
            << before;
        steps.push_back(std::move(step));
        if (::testing::Test::HasFailure()) break;
        before = page.html();
    }
    tree.reset();
    first_tree.reset();
    return steps;
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

TEST(DifferentialTest, EveryDiffedRenderEqualsAFreshRenderOfTheSameTree) {
    const std::uint64_t first = env_number("DRAVIK_DIFFERENTIAL_FIRST_SEED", 1);
    const std::uint64_t seeds = env_number("DRAVIK_DIFFERENTIAL_SEEDS", 400);
    const char* out = std::getenv("DRAVIK_DIFFERENTIAL_OUT");
    Json scenarios = Json::array();
    for (std::uint64_t seed = first; seed < first + seeds && !HasFailure(); ++seed) {
        auto steps = run_seed(seed, 6);
        if (!out) continue;
        Json list = Json::array();
        for (const auto& s : steps)
            list.push_back({{"batch", kv::base64::encode(s.batch)},
                            {"fresh", kv::base64::encode(s.fresh)},
                            {"html", s.html}});
        scenarios.push_back({{"name", "seed " + std::to_string(seed)}, {"steps", list}});
    }
    if (out) std::ofstream(out, std::ios::binary) << scenarios.dump();
}

}  // namespace
