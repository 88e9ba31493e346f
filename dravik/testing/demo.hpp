#pragma once
// A tiny root used by the tests: a counter with a button and a list of as many items.
#include "dravik/node.hpp"

namespace dravik::test::demo {

// <div class="counter"><button id="increment">+</button><span class="count">N</span>
// <ul><li>item 0</li>…</ul></div>; the list's items are keyed.
Node counter_app();

}  // namespace dravik::test::demo
