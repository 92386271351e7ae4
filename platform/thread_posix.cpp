// SPDX-License-Identifier: MIT
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/thread.h"

namespace {

struct start_info {
    void (*work)(void*);
    void* arg;
};

void* run(void* p) {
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
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int allowed = CPU_COUNT(&set);
        return allowed > 1 ? static_cast<unsigned>(allowed) : 1;
    }
#endif
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 1 ? static_cast<unsigned>(n) : 1;
}
