#pragma once

#include <cstddef>

namespace qel::rest {

// Asks the allocator to give its free memory back to the system, on a thread
// of its own and at most once a second; the caller never waits. Allocators
// keep the pages of freed blocks for reuse, so without this one very large
// request body (up to the decoded-body bound) stays in the resident size for
// good. Uses tcmalloc's release when the program runs on tcmalloc (linked in
// or preloaded), glibc's malloc_trim otherwise.
void ReleaseFreeMemorySoon();

// Hands the blocks the calling thread's allocator cache holds back to the
// allocator's shared lists, so that a release can return the pages they
// free. Cheap and rare (after a spike); nothing on glibc, whose per-thread
// caches are a few blocks.
void FlushThreadCache();

// Bounds the memory all threads' allocator caches hold together (tcmalloc's
// default, 32 MiB, is sized for many cores): the blocks a spike's requests
// freed otherwise stay in the caches of the threads that freed them (the log
// writer's, gRPC's) where no release reaches. Once, at start; nothing on
// glibc.
void BoundThreadCaches();

// A request body at least this large asks for a release once it is freed.
inline constexpr size_t kLargeBodyBytes = 4 * 1024 * 1024;

// Calls ReleaseFreeMemorySoon when it goes, if armed: declared before the
// member that owns a large buffer, it asks once that buffer is freed.
struct ReleaseFreeMemoryOnExit {
  ReleaseFreeMemoryOnExit() = default;
  ReleaseFreeMemoryOnExit(const ReleaseFreeMemoryOnExit&) = delete;
  ReleaseFreeMemoryOnExit& operator=(const ReleaseFreeMemoryOnExit&) = delete;
  ~ReleaseFreeMemoryOnExit() {
    if (armed) ReleaseFreeMemorySoon();
  }
  bool armed = false;
};

}  // namespace qel::rest
