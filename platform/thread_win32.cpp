// SPDX-License-Identifier: MIT
#include <windows.h>

#include <cstdlib>

#include "platform/thread.h"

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
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 1 ? static_cast<unsigned>(info.dwNumberOfProcessors) : 1;
}
