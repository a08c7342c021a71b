#include "base/heap.h"

#include <malloc.h>

namespace wv {

void tuneHeap() {
  // Setting either fixes both: glibc otherwise raises its thresholds as large blocks come and go.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

}  // namespace wv
