// How the process's allocator keeps and gives back memory; set once at start, before other threads.
#pragma once

namespace wv {

// Blocks of 1 MiB and more (request bodies, large answers) come straight from the system and go back
// to it when freed, so a flood of large bodies never stays resident. Smaller ones, the answers of
// ordinary lists included, stay on the allocator's heaps, which keep up to 4 MiB free at their top:
// handing every answer of a few hundred KiB back and faulting it in again on the next request cost
// several times the work of making the answer.
// Also notes the objects the process started with, for releaseIdleMemory.
void tuneHeap();

// Gives back to the system what the process holds but has no use for at rest: the free pages of the
// allocator's heaps, and this process's hold on the pages of the program's and its libraries' code
// and read-only data (the pages stay in the system's file cache and are mapped again, without a read,
// when next run). Most of a server's resident memory at rest is such pages that only its start touched:
// the libraries' set-up (OpenSSL, and GnuTLS and Kerberos below libcurl) and the program's own start.
// Safe at any time, from any thread; never touches data.
void releaseIdleMemory();

}  // namespace wv
