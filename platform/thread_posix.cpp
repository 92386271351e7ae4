// SPDX-License-Identifier: MIT
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/thread.h"

namespace peephole {

namespace {

// Carries both the function and its argument through the single pointer that pthread_create passes
// on.
struct start_info {
    void (*work)(void*);
    void* arg;
};

void* run(void* p) {
    // Copied to this thread's stack so that the heap block can go before the work starts, however
    // long that runs.
    start_info info = *static_cast<start_info*>(p);
    std::free(p);
    info.work(info.arg);
    return nullptr;
}

}  // namespace

bool thread_start(os_thread& t, void (*work)(void*), void* arg) {
    auto* info = static_cast<start_info*>(std::malloc(sizeof(start_info)));
    if (info == nullptr) return false;
    *info = start_info{work, arg};
    pthread_t id;
    // Once this succeeds the block belongs to the new thread, which may have freed it already;
    // only a failure leaves it to be freed here.
    if (pthread_create(&id, nullptr, run, info) != 0) {
        std::free(info);
        return false;
    }
    t.id = static_cast<std::uintptr_t>(id);
    return true;
}

void thread_join(os_thread& t) {
    pthread_join(static_cast<pthread_t>(t.id), nullptr);
}

unsigned thread_count() {
#ifdef __linux__
    // The processors this process may run on, which a container or taskset
    // may make fewer than the machine has.
    cpu_set_t set;
    // Fails when the kernel's mask is larger than cpu_set_t; the count of online processors below
    // then serves.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int allowed = CPU_COUNT(&set);
        return allowed > 1 ? static_cast<unsigned>(allowed) : 1;
    }
#endif
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when it cannot tell, which becomes 1 here.
    return n > 1 ? static_cast<unsigned>(n) : 1;
}

bool lock_init(os_lock& l) {
    auto* m = static_cast<pthread_mutex_t*>(std::malloc(sizeof(pthread_mutex_t)));
    // On either failure `impl` is left as it was, so a lock still at its null default can go to
    // lock_free.
    if (m == nullptr || pthread_mutex_init(m, nullptr) != 0) {
        std::free(m);
        return false;
    }
    l.impl = m;
    return true;
}

void lock_free(os_lock& l) {
    if (l.impl == nullptr) return;
    pthread_mutex_destroy(static_cast<pthread_mutex_t*>(l.impl));
    std::free(l.impl);
    l.impl = nullptr;
}

void lock_take(os_lock& l) {
    pthread_mutex_lock(static_cast<pthread_mutex_t*>(l.impl));
}

void lock_give(os_lock& l) {
    pthread_mutex_unlock(static_cast<pthread_mutex_t*>(l.impl));
}

bool cond_init(os_cond& c) {
    auto* v = static_cast<pthread_cond_t*>(std::malloc(sizeof(pthread_cond_t)));
    if (v == nullptr || pthread_cond_init(v, nullptr) != 0) {
        std::free(v);
        return false;
    }
    c.impl = v;
    return true;
}

void cond_free(os_cond& c) {
    if (c.impl == nullptr) return;
    pthread_cond_destroy(static_cast<pthread_cond_t*>(c.impl));
    std::free(c.impl);
    c.impl = nullptr;
}

void cond_wait(os_cond& c, os_lock& l) {
    // Releasing the mutex and starting to wait are one step, so a wake sent by a thread holding
    // the lock cannot fall between the caller's test and its sleep.
    pthread_cond_wait(static_cast<pthread_cond_t*>(c.impl), static_cast<pthread_mutex_t*>(l.impl));
}

void cond_wake_one(os_cond& c) {
    pthread_cond_signal(static_cast<pthread_cond_t*>(c.impl));
}

void cond_wake_all(os_cond& c) {
    pthread_cond_broadcast(static_cast<pthread_cond_t*>(c.impl));
}

}  // namespace peephole
