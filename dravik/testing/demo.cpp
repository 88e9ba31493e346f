#include "dravik/testing/demo.hpp"

#include "dravik/reactive.hpp"

namespace dravik::test::demo {

Node counter_app() {
    auto count = use_signal([] { return 0; });
    const int n = count.read();
    std::vector<Node> items;
    for (int i = 0; i < n; ++i)
        items.push_back(el("li").key(std::to_string(i)).child(text("item " + std::to_string(i))));
    return el("div")
        .attr("class", "counter")
        .child(el("button")
                   .attr("id", "increment")
                   .on("click", [count] { count.set(count.peek() + 1); })
                   .child(text("+")))
        .child(el("span").attr("class", "count").child(text(std::to_string(n))))
        .child(el("ul").children(std::move(items)));
}

}  // namespace dravik::test::demo
