// The record of the children this process runs, and the clean-up of those an earlier run left.
//
// The runner (process.h) notes every child it starts and reaps. Once a record file is set (the data
// folder's "children.txt", by the stream engine's start, before any child runs), the notes are kept
// there too: rewritten whole on every change, under a temporary name created 0600 and renamed over
// the file. The file is not synced: it only has to survive a crash of this process, and after a power
// cut nothing it lists can still run (the boot id says so).
//
// The file, one item a line, fields separated by single spaces:
//
//     wardvale children 1
//     boot <the kernel's boot id>
//     server <pid> <start>
//     child <pid> <start> <program>
//
// <start> is the process's start time in clock ticks after boot (field 22 of /proc/<pid>/stat); a
// pid with its start time names one process for the life of the machine, while a pid alone may have
// been given to another process since. <program> runs to the end of the line (line breaks in it are
// written as "?"); it is for log lines only, never for matching.
//
// A start that finds a record ends the children it lists that still run under that pid and start
// time (their whole process group with them, and waits until they have gone), unless the server that
// wrote it still runs, or the machine has been restarted since. Nothing is ever matched by name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"

namespace wv {

// Ends what an earlier run recorded in `path` and still runs (waiting up to `wait` for it to go),
// then keeps this process's record there from now on: the children already running are written at
// once. Gives how many leftovers were ended.
int adoptChildRecord(const std::string& path, Duration wait = std::chrono::seconds(5));

// Stops writing the record (a test's application goes away; a real server keeps it to its end).
void dropChildRecord(const std::string& path);

// The runner's notes.
void noteChildStarted(pid_t pid, std::string_view program);
void noteChildEnded(pid_t pid);

// A process's start time in clock ticks after boot; nothing when there is no such process.
std::optional<uint64_t> processStartTime(pid_t pid);

// The kernel's id of this boot; empty when it cannot be read.
std::string bootID();

}  // namespace wv
