#pragma once
// Advice to the kernel about large buffers. Any thread; nothing blocks.
#include <string>

namespace kv {

// Asks for the room of `buffer` (its capacity) to be backed by huge pages where the kernel leaves
// that to the program: tens of megabytes written or read into 4 KiB pages take a page fault each,
// dear on a virtual machine. Only advice: where it is refused, the pages stay small.
void advise_huge_pages(std::string& buffer);

}  // namespace kv
