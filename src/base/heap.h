// How the process's allocator keeps and gives back memory; set once at start, before other threads.
#pragma once

namespace wv {

// Blocks of 1 MiB and more (request bodies, large answers) come straight from the system and go back
// to it when freed, so a flood of large bodies never stays resident. Smaller ones, the answers of
// ordinary lists included, stay on the allocator's heaps, which keep up to 4 MiB free at their top:
// handing every answer of a few hundred KiB back and faulting it in again on the next request cost
// several times the work of making the answer.
void tuneHeap();

}  // namespace wv
