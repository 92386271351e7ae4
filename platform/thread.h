// SPDX-License-Identifier: MIT
// Threads, for reading, rewriting and writing a listing side by side (the
// streamed run, and the pieces of a listing loaded whole): the little the
// program needs, with failures as return values.
#pragma once

#include <cstdint>

namespace peephole {

// A started thread: a pthread_t on POSIX, a HANDLE on Windows.
struct os_thread {
    std::uintptr_t id = 0;
};

// Starts `work(arg)` on a thread of its own. False when no thread could be
// started; the caller then does the work itself.
bool thread_start(os_thread& t, void (*work)(void*), void* arg);

// Waits for a started thread to finish.
void thread_join(os_thread& t);

// How many threads can usefully run at once; at least 1.
unsigned thread_count();

// thread_count, but no more than `most`.
inline unsigned thread_count_up_to(unsigned most) {
    const unsigned n = thread_count();
    return n < most ? n : most;
}

// A lock, and conditions that threads holding it wait on: the little the
// streamed run needs to hand blocks from the reading thread to the rewriting
// threads and on to the writing one. Each lives on the heap, so that this
// header names no platform type.
struct os_lock {
    void* impl = nullptr;
};

struct os_cond {
    void* impl = nullptr;
};

// False when the memory for it cannot be had.
bool lock_init(os_lock& l);
void lock_free(os_lock& l);
void lock_take(os_lock& l);
void lock_give(os_lock& l);

bool cond_init(os_cond& c);
void cond_free(os_cond& c);

// Gives up `l`, which the caller holds, until woken, and takes it again. A
// wait may also end with no wake: callers test what they wait for in a loop.
void cond_wait(os_cond& c, os_lock& l);

// Wakes one waiter, or every one.
void cond_wake_one(os_cond& c);
void cond_wake_all(os_cond& c);

}  // namespace peephole
