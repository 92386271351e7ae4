// SPDX-License-Identifier: MIT
// Threads, for rewriting the pieces of a large listing side by side: the
// little the program needs, with failures as return values.
#pragma once

#include <cstdint>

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
