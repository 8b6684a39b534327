// One descriptor per thread that the thread left idle (a database
// connection after a run) and that a wait the thread makes anyway (a worker
// waiting for its client's next request) may watch beside its own, so the
// next use of the descriptor on this thread can skip a look of its own
// when that wait saw nothing arrive. The layer that owns the descriptor
// sets and takes the watch; the waiting layer only sees a descriptor.
#pragma once

#include <cstdint>

namespace quelt::base {

// Names fd, left idle by owner under mark, as this thread's watch.
void SetIdleWatch(const void* owner, uint64_t mark, int fd);
// The watched descriptor; -1 when none.
int IdleWatchFd();
// What a wait saw of it: quiet (nothing arrived) keeps the watch and marks
// it seen quiet; anything else drops it.
void SawIdleWatch(bool quiet);
// Whether the watch is owner's under mark and a wait saw it quiet; the
// watch is dropped either way.
bool TakeQuietIdleWatch(const void* owner, uint64_t mark);

}  // namespace quelt::base
