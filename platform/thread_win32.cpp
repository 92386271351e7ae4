// SPDX-License-Identifier: MIT
#include <windows.h>

#include <cstdlib>

#include "platform/thread.h"

namespace peephole {

namespace {

struct start_info {
    void (*work)(void*);
    void* arg;
};

DWORD WINAPI run(void* p) {
    start_info info = *static_cast<start_info*>(p);
    std::free(p);
    info.work(info.arg);
    return 0;
}

}  // namespace

bool thread_start(os_thread& t, void (*work)(void*), void* arg) {
    auto* info = static_cast<start_info*>(std::malloc(sizeof(start_info)));
    if (info == nullptr) return false;
    *info = start_info{work, arg};
    HANDLE h = CreateThread(nullptr, 0, run, info, 0, nullptr);
    if (h == nullptr) {
        std::free(info);
        return false;
    }
    t.id = reinterpret_cast<std::uintptr_t>(h);
    return true;
}

void thread_join(os_thread& t) {
    HANDLE h = reinterpret_cast<HANDLE>(t.id);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
}

unsigned thread_count() {
    // The processors this process may run on, which `start /affinity`, a job
    // object or the parent's own mask may make fewer than the machine has.
    // The mask covers the processor group the process runs in; a process is
    // started in one group and its threads stay there unless moved, so the
    // processors of other groups are not counted.
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        unsigned allowed = 0;
        for (; process != 0; process &= process - 1)
            ++allowed;
        return allowed;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 1 ? static_cast<unsigned>(info.dwNumberOfProcessors) : 1;
}

bool lock_init(os_lock& l) {
    auto* s = static_cast<SRWLOCK*>(std::malloc(sizeof(SRWLOCK)));
    if (s == nullptr) return false;
    InitializeSRWLock(s);
    l.impl = s;
    return true;
}

void lock_free(os_lock& l) {
    std::free(l.impl);
    l.impl = nullptr;
}

void lock_take(os_lock& l) {
    AcquireSRWLockExclusive(static_cast<SRWLOCK*>(l.impl));
}

void lock_give(os_lock& l) {
    ReleaseSRWLockExclusive(static_cast<SRWLOCK*>(l.impl));
}

bool cond_init(os_cond& c) {
    auto* v = static_cast<CONDITION_VARIABLE*>(std::malloc(sizeof(CONDITION_VARIABLE)));
    if (v == nullptr) return false;
    InitializeConditionVariable(v);
    c.impl = v;
    return true;
}

void cond_free(os_cond& c) {
    std::free(c.impl);
    c.impl = nullptr;
}

void cond_wait(os_cond& c, os_lock& l) {
    SleepConditionVariableSRW(static_cast<CONDITION_VARIABLE*>(c.impl),
                              static_cast<SRWLOCK*>(l.impl), INFINITE, 0);
}

void cond_wake_one(os_cond& c) {
    WakeConditionVariable(static_cast<CONDITION_VARIABLE*>(c.impl));
}

void cond_wake_all(os_cond& c) {
    WakeAllConditionVariable(static_cast<CONDITION_VARIABLE*>(c.impl));
}

}  // namespace peephole
