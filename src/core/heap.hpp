// How the process's heap gives memory back to the system.
#pragma once

#include <string>

namespace dovize {

// Blocks of 256 KiB and more get mappings of their own, unmapped as soon as
// they are freed. The allocator's own threshold starts at 128 KiB but rises
// to the largest block freed so far (up to 32 MiB): once a long history has
// been listed, its document text, the answer and the answer's copies on the
// way out are carved from the thread arenas instead, and what they leave
// behind stays there, a few hundred megabytes for a long history. Called
// once, at the start of the process.
void limit_heap_retention();

// Hands the pages of the heap's free blocks back to the system (every
// arena's), after a large structure was let go that the process will not
// build again soon.
void return_free_heap_pages();

// Backs the reserved, not yet written storage of a text of many megabytes by
// large pages where the system gives them: its first writes then fault in a
// few pages rather than thousands (a long history's document and answer).
void advise_large_pages(std::string& text);

}  // namespace dovize
