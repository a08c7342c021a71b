#include "base/heap.h"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace wv {

namespace {

// The objects mapped when the process started (the program and the libraries it links), by load
// address. Those are never unloaded; a library opened later may be, and its pages are left alone.
std::mutex startMu;
std::vector<ElfW(Addr)> startObjects;
bool startRecorded = false;

// Whether the object's code is patched at load (text relocations): its read-only pages then hold
// private copies that must not be dropped.
bool patchesItsCode(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr); d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_TEXTREL) return true;
      if (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
  }
  return false;
}

bool isStartObject(ElfW(Addr) base) {
  for (ElfW(Addr) a : startObjects)
    if (a == base) return true;
  return false;
}

}  // namespace

void tuneHeap() {
  // Setting either fixes both: glibc otherwise raises its thresholds as large blocks come and go.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
  // Two heaps shared by every thread. Left alone, glibc gives each new thread a heap of its own, up to
  // eight per core, and each keeps what its thread freed; most of our threads wait on a child or a timer
  // and allocate a little now and then, so the heaps cost more memory than they save contention.
  ::mallopt(M_ARENA_MAX, 2);
  std::lock_guard lock(startMu);
  if (startRecorded) return;
  startRecorded = true;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void*) {
        // The kernel's vDSO is no file of ours.
        if (info->dlpi_name && std::strstr(info->dlpi_name, "linux-vdso")) return 0;
        startObjects.push_back(info->dlpi_addr);
        return 0;
      },
      nullptr);
}

void releaseIdleMemory() {
  ::malloc_trim(0);
  std::lock_guard lock(startMu);
  if (startObjects.empty()) return;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void*) {
        if (!isStartObject(info->dlpi_addr) || patchesItsCode(info)) return 0;
        const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          // Code and read-only data only: never written, so every page of theirs is the file's own and
          // dropping it loses nothing. Writable segments (their data, and the relocated read-only part
          // after them) hold this process's own copies.
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
          uintptr_t from = info->dlpi_addr + ph.p_vaddr, to = from + ph.p_memsz;
          from = (from + page - 1) & ~(page - 1);  // whole pages of this segment alone
          to &= ~(page - 1);
          if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
        }
        return 0;
      },
      nullptr);
}

}  // namespace wv
