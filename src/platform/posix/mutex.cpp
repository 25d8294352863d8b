// The process-wide named mutex on POSIX systems: re-entrant for its owner,
// waited for with a time-out, and reporting abandonment when its owner thread
// ended while holding it, as a Windows kernel mutex does.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>

#include "base/memory.h"
#include "platform/platform.h"

namespace zr::platform {

namespace {

struct NamedMutex {
    NamedMutex* next;
    int references;
    char name[64];
    pthread_mutex_t mutex;
};

// The mutexes of the process by name, so that creating one that exists opens it.
pthread_mutex_t registryLock = PTHREAD_MUTEX_INITIALIZER;
NamedMutex* registry = nullptr;

bool Initialise(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) return false;
    const bool ready = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                       pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                       pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return ready;
}

}  // namespace

MutexHandle CreateNamedMutex(const char* name) {
    if (std::strlen(name) >= sizeof NamedMutex::name) return nullptr;
    pthread_mutex_lock(&registryLock);
    NamedMutex* found = registry;
    while (found && std::strcmp(found->name, name) != 0) found = found->next;
    if (found) {
        ++found->references;
    } else if ((found = static_cast<NamedMutex*>(Allocate(sizeof(NamedMutex))))) {
        std::strcpy(found->name, name);
        found->references = 1;
        if (Initialise(&found->mutex)) {
            found->next = registry;
            registry = found;
        } else {
            Release(found);
            found = nullptr;
        }
    }
    pthread_mutex_unlock(&registryLock);
    return found;
}

namespace {

WaitResult Outcome(NamedMutex* named, int code) {
    switch (code) {
        case 0:
            return WaitResult::Acquired;
        case EOWNERDEAD:
            // Ours now; made usable again so later waits succeed normally.
            pthread_mutex_consistent(&named->mutex);
            return WaitResult::Abandoned;
        case ETIMEDOUT:
        case EBUSY:
            return WaitResult::TimedOut;
        default:
            return WaitResult::Failed;
    }
}

long NanosecondsSince(const timespec& start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec);
}

// The lock is held for one exchange at a time, so a waiter usually gets it
// soon: trying for a moment before going to sleep spares the cost of waking
// a sleeping thread at every hand-over.
constexpr long kSpinNanoseconds = 200000;

}  // namespace

WaitResult WaitMutex(MutexHandle handle, std::uint32_t milliseconds) {
    auto* named = static_cast<NamedMutex*>(handle);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const int tried = pthread_mutex_trylock(&named->mutex);
        if (tried != EBUSY) return Outcome(named, tried);
        if (milliseconds == 0) return WaitResult::TimedOut;
        if (NanosecondsSince(start) >= kSpinNanoseconds) break;
        sched_yield();
    }
    timespec deadline = start;
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return Outcome(named, pthread_mutex_clocklock(&named->mutex, CLOCK_MONOTONIC, &deadline));
}

void ReleaseMutex(MutexHandle handle) { pthread_mutex_unlock(&static_cast<NamedMutex*>(handle)->mutex); }

void CloseMutex(MutexHandle handle) {
    auto* named = static_cast<NamedMutex*>(handle);
    pthread_mutex_lock(&registryLock);
    if (--named->references == 0) {
        NamedMutex** link = &registry;
        while (*link != named) link = &(*link)->next;
        *link = named->next;
        pthread_mutex_destroy(&named->mutex);
        Release(named);
    }
    pthread_mutex_unlock(&registryLock);
}

}  // namespace zr::platform
