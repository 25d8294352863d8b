// The process-wide named mutex on POSIX systems: re-entrant for its owner,
// waited for with a time-out, and reporting abandonment when its owner thread
// ended while holding it, as a Windows kernel mutex does.
//
// How the lock passes from thread to thread. It is held for one exchange at
// a time. Waking a sleeping thread to take it over costs its waker a system
// call and leaves the lock idle until the woken thread runs, on some systems
// as long as an exchange; a thread that waits awake instead takes a processor
// from the program the library lives in. So the lock is handed over seldom,
// in turns, and waiting costs next to nothing:
//
// - The waiters form a queue in the order they came. The first of them is
//   the spinner: it tries the lock awake for a moment (kSpinNanoseconds),
//   then asleep, waking every kPollNanoseconds to try again. The others
//   sleep, each on a word of its own, until it is their turn to be first.
// - The thread that released the lock last may take it again at once, ahead
//   of the waiters, while its turn lasts: until the spinner has waited
//   kTurnNanoseconds. A thread calling again and again thus keeps the lock
//   for a turn without anyone being woken.
// - A thread that releases the lock wakes the spinner when the spinner's
//   turn has come, and then waits behind it, or when it has not taken the
//   lock again since the spinner began to wait, as a thread does that has no
//   more to do. A thread that comes to wait or releases the lock while
//   threads sleep but none is the spinner makes the oldest sleeper the
//   spinner and wakes it.
// - The spinner's tries find an owner that ended holding the lock; a sleeper
//   looks again now and then, should no one be left to wake it.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>

#include "base/memory.h"
#include "platform/platform.h"

namespace zr::platform {

namespace {

// A waiter; it lives on its thread's stack.
struct Waiter {
    Waiter* next;
    bool queued;                   // behind the spinner; guarded by the gate, as is asleep
    bool asleep;                   // the spinner, asleep between its tries
    std::atomic<int> state;        // the word the thread sleeps on in the queue
    std::atomic<unsigned> nudges;  // the word the spinner sleeps on between its tries
};

// The states of a waiter, in its word.
enum : int {
    kQueued = 0,
    kSpinner = 1,
};

struct NamedMutex {
    NamedMutex* next;
    int references;
    char name[64];
    pthread_mutex_t mutex;                  // recursive and robust: the owner, and abandonment
    std::atomic<const void*> owner;         // the owner thread's mark while it holds the lock
    int depth;                              // the owner's waits not yet released; only the owner touches it
    std::atomic<const void*> lastReleaser;  // whose turn it may be to take the lock again
    std::atomic<unsigned> retaken;          // times the lock was taken again since the spinner came
    pthread_mutex_t gate;                   // guards the four below, held for a few instructions
    std::atomic<Waiter*> spinner;
    timespec spinnerSince;       // when the spinner became the spinner
    std::atomic<Waiter*> first;  // the sleeping waiters behind the spinner, oldest first
    Waiter* last;
};

// The mutexes of the process by name, so that creating one that exists opens it.
pthread_mutex_t registryLock = PTHREAD_MUTEX_INITIALIZER;
NamedMutex* registry = nullptr;

// The first mutex lies in the library's own memory: the process-wide lock,
// kept open for as long as the library is loaded, then goes with the library
// when it is unloaded, and is never destroyed under a thread still waiting
// on it as the process ends.
alignas(NamedMutex) unsigned char residentStorage[sizeof(NamedMutex)];
bool residentTaken = false;  // guarded by registryLock

NamedMutex* NewNamedMutex() {
    if (!residentTaken) {
        residentTaken = true;
        return reinterpret_cast<NamedMutex*>(residentStorage);
    }
    return static_cast<NamedMutex*>(Allocate(sizeof(NamedMutex)));
}

void DeleteNamedMutex(NamedMutex* named) {
    if (named == reinterpret_cast<NamedMutex*>(residentStorage)) {
        residentTaken = false;
    } else {
        Release(named);
    }
}

bool Initialise(NamedMutex* named) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) return false;
    const bool ready = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                       pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                       pthread_mutex_init(&named->mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    if (!ready) return false;
    if (pthread_mutex_init(&named->gate, nullptr) != 0) {
        pthread_mutex_destroy(&named->mutex);
        return false;
    }
    named->depth = 0;
    new (&named->owner) std::atomic<const void*>(nullptr);
    new (&named->lastReleaser) std::atomic<const void*>(nullptr);
    new (&named->retaken) std::atomic<unsigned>(0);
    new (&named->spinner) std::atomic<Waiter*>(nullptr);
    named->spinnerSince = {};
    new (&named->first) std::atomic<Waiter*>(nullptr);
    named->last = nullptr;
    return true;
}

}  // namespace

MutexHandle CreateNamedMutex(const char* name) {
    if (std::strlen(name) >= sizeof NamedMutex::name) return nullptr;
    pthread_mutex_lock(&registryLock);
    NamedMutex* found = registry;
    while (found && std::strcmp(found->name, name) != 0) found = found->next;
    if (found) {
        ++found->references;
    } else if ((found = NewNamedMutex())) {
        std::strcpy(found->name, name);
        found->references = 1;
        if (Initialise(found)) {
            found->next = registry;
            registry = found;
        } else {
            DeleteNamedMutex(found);
            found = nullptr;
        }
    }
    pthread_mutex_unlock(&registryLock);
    return found;
}

namespace {

// A mark of the calling thread: an address no other living thread has.
const void* ThisThread() {
    static thread_local const char mark = 0;
    return &mark;
}

WaitResult Outcome(NamedMutex* named, int code) {
    switch (code) {
        case 0:
            ++named->depth;
            named->owner.store(ThisThread(), std::memory_order_relaxed);
            return WaitResult::Acquired;
        case EOWNERDEAD:
            // Ours now, once; made usable again so later waits succeed normally.
            pthread_mutex_consistent(&named->mutex);
            named->depth = 1;
            named->owner.store(ThisThread(), std::memory_order_relaxed);
            return WaitResult::Abandoned;
        case ETIMEDOUT:
        case EBUSY:
            return WaitResult::TimedOut;
        default:
            return WaitResult::Failed;
    }
}

timespec Now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// In 64 bits: where long has 32, the nanoseconds of a 5-second wait do not
// fit in it.
timespec Plus(timespec time, std::int64_t nanoseconds) {
    constexpr std::int64_t kSecond = 1000000000;
    time.tv_sec += static_cast<time_t>(nanoseconds / kSecond);
    const std::int64_t fraction = std::int64_t{time.tv_nsec} + nanoseconds % kSecond;
    if (fraction >= kSecond) {
        time.tv_sec += 1;
        time.tv_nsec = static_cast<long>(fraction - kSecond);
    } else {
        time.tv_nsec = static_cast<long>(fraction);
    }
    return time;
}

bool Before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

const timespec& Earlier(const timespec& a, const timespec& b) { return Before(a, b) ? a : b; }

// How long the spinner tries awake: enough for an exchange with a near
// server that is about to end.
constexpr std::int64_t kSpinNanoseconds = 50000;
// How often the spinner tries asleep.
constexpr std::int64_t kPollNanoseconds = 250000;
// How long the spinner waits at most while the thread that released the lock
// takes it again: the longest a waiter waits is about this times the number
// of waiters before it, and the lock is handed over about this often.
constexpr std::int64_t kTurnNanoseconds = 4000000;
// How long a sleeping waiter sleeps before it looks again, should no one be
// left to wake it.
constexpr std::int64_t kLookAgainNanoseconds = 100000000;

// With the gate held: whether the spinner's turn has come.
bool TurnCome(const NamedMutex* named, const timespec& now) {
    return named->spinner.load(std::memory_order_relaxed) && !Before(now, Plus(named->spinnerSince, kTurnNanoseconds));
}

void Wake(Waiter* waiter) {
    // The waiter may see its word before this call and be gone: a wake-up
    // for whatever waits there next, which every such wait allows for.
    if (waiter) syscall(SYS_futex, &waiter->state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Sleeps on the word while it holds the value, until the time given; false
// when that time came.
template <class Word>
bool SleepOn(Word* word, unsigned value, const timespec& until) {
    const long slept =
        syscall(SYS_futex, word, FUTEX_WAIT_BITSET_PRIVATE, value, &until, nullptr, FUTEX_BITSET_MATCH_ANY);
    return slept == 0 || errno != ETIMEDOUT;
}

// With the gate held: makes the oldest sleeper the spinner, when there is no
// spinner; the waiter to wake for it once the gate is released.
Waiter* NextSpinner(NamedMutex* named, const timespec& now) {
    Waiter* next = named->first.load(std::memory_order_relaxed);
    if (named->spinner.load(std::memory_order_relaxed) || !next) return nullptr;
    named->first.store(next->next, std::memory_order_relaxed);
    if (!next->next) named->last = nullptr;
    next->queued = false;
    named->spinner.store(next, std::memory_order_relaxed);
    named->spinnerSince = now;
    named->retaken.store(0, std::memory_order_relaxed);
    next->state.store(kSpinner, std::memory_order_release);
    return next;
}

// With the gate held: takes the waiter out of the queue.
void Unqueue(NamedMutex* named, Waiter* waiter) {
    Waiter* previous = nullptr;
    for (Waiter* at = named->first.load(std::memory_order_relaxed); at != waiter; at = at->next) previous = at;
    if (previous) {
        previous->next = waiter->next;
    } else {
        named->first.store(waiter->next, std::memory_order_relaxed);
    }
    if (named->last == waiter) named->last = previous;
    waiter->queued = false;
}

// Queues the caller (the gate held, and released here) and sleeps until it
// is made the spinner; false when the deadline comes first.
bool AwaitTurn(NamedMutex* named, Waiter* self, const timespec& deadline, Waiter* wake) {
    self->queued = true;
    if (named->last) {
        named->last->next = self;
    } else {
        named->first.store(self, std::memory_order_relaxed);
    }
    named->last = self;
    pthread_mutex_unlock(&named->gate);
    Wake(wake);
    for (;;) {
        if (self->state.load(std::memory_order_acquire) == kSpinner) return true;
        if (SleepOn(&self->state, kQueued, Earlier(Plus(Now(), kLookAgainNanoseconds), deadline))) continue;
        // Time to look: the deadline has come, or no one is left to wake us.
        pthread_mutex_lock(&named->gate);
        const timespec now = Now();
        const bool late = !Before(now, deadline);
        if (self->state.load(std::memory_order_acquire) != kSpinner && late) Unqueue(named, self);
        if (!named->spinner.load(std::memory_order_relaxed) && named->first.load(std::memory_order_relaxed) == self) {
            NextSpinner(named, now);
        }
        pthread_mutex_unlock(&named->gate);
        if (self->state.load(std::memory_order_acquire) == kSpinner) return true;
        if (late) return false;
    }
}

// The spinner's wait: trying the lock awake for a moment, then asleep between
// tries, until it has the lock or the deadline has come.
int Spin(NamedMutex* named, Waiter* self, const timespec& deadline) {
    const timespec awake = Plus(Now(), kSpinNanoseconds);
    for (;;) {
        const int tried = pthread_mutex_trylock(&named->mutex);
        const timespec now = Now();
        if (tried != EBUSY || !Before(now, deadline)) return tried;
        if (Before(now, awake)) {
            sched_yield();
            continue;
        }
        pthread_mutex_lock(&named->gate);
        const unsigned nudges = self->nudges.load(std::memory_order_relaxed);
        self->asleep = true;
        pthread_mutex_unlock(&named->gate);
        SleepOn(&self->nudges, nudges, Earlier(Plus(now, kPollNanoseconds), deadline));
        pthread_mutex_lock(&named->gate);
        self->asleep = false;
        pthread_mutex_unlock(&named->gate);
    }
}

}  // namespace

WaitResult WaitMutex(MutexHandle handle, std::uint32_t milliseconds) {
    auto* named = static_cast<NamedMutex*>(handle);
    const void* self = ThisThread();
    // Free with no one waiting, already ours, or taken again by the thread
    // that released it last while its turn lasts.
    const bool awaited = named->spinner.load(std::memory_order_relaxed) || named->first.load(std::memory_order_relaxed);
    const bool again = awaited && named->lastReleaser.load(std::memory_order_relaxed) == self;
    if (!awaited || again || milliseconds == 0 || named->owner.load(std::memory_order_relaxed) == self) {
        const int tried = pthread_mutex_trylock(&named->mutex);
        if (tried == 0 && again) named->retaken.fetch_add(1, std::memory_order_relaxed);
        if (tried != EBUSY || milliseconds == 0) return Outcome(named, tried);
    }

    const timespec now = Now();
    const timespec deadline = Plus(now, std::int64_t{milliseconds} * 1000000);
    Waiter waiter;
    waiter.next = nullptr;
    waiter.queued = waiter.asleep = false;
    waiter.state.store(kQueued, std::memory_order_relaxed);
    waiter.nudges.store(0, std::memory_order_relaxed);
    pthread_mutex_lock(&named->gate);
    if (!named->spinner.load(std::memory_order_relaxed) && !named->first.load(std::memory_order_relaxed)) {
        named->spinner.store(&waiter, std::memory_order_relaxed);
        named->spinnerSince = now;
        named->retaken.store(0, std::memory_order_relaxed);
        waiter.state.store(kSpinner, std::memory_order_relaxed);
        pthread_mutex_unlock(&named->gate);
    } else if (!AwaitTurn(named, &waiter, deadline, NextSpinner(named, now))) {  // behind the oldest
        return WaitResult::TimedOut;
    }
    const int code = Spin(named, &waiter, deadline);

    // No longer the spinner; without the lock, the oldest sleeper is it now.
    pthread_mutex_lock(&named->gate);
    named->spinner.store(nullptr, std::memory_order_relaxed);
    Waiter* next = code == 0 || code == EOWNERDEAD ? nullptr : NextSpinner(named, Now());
    pthread_mutex_unlock(&named->gate);
    Wake(next);
    return Outcome(named, code);
}

void ReleaseMutex(MutexHandle handle) {
    auto* named = static_cast<NamedMutex*>(handle);
    if (--named->depth != 0) return (void)pthread_mutex_unlock(&named->mutex);
    named->owner.store(nullptr, std::memory_order_relaxed);
    named->lastReleaser.store(ThisThread(), std::memory_order_relaxed);
    pthread_mutex_unlock(&named->mutex);
    if (!named->spinner.load(std::memory_order_relaxed) && !named->first.load(std::memory_order_relaxed)) return;

    pthread_mutex_lock(&named->gate);
    const timespec now = Now();
    Waiter* wake = NextSpinner(named, now);  // where no one spins
    Waiter* spinner = named->spinner.load(std::memory_order_relaxed);
    const bool turn = TurnCome(named, now);
    if (turn) named->lastReleaser.store(nullptr, std::memory_order_relaxed);
    std::atomic<unsigned>* nudge = nullptr;
    if (!wake && spinner && spinner->asleep && (turn || named->retaken.load(std::memory_order_relaxed) == 0)) {
        // Changed while the spinner cannot leave, so that it does not sleep
        // through it; the wake-up itself may find it gone, which is harmless.
        spinner->asleep = false;
        spinner->nudges.fetch_add(1, std::memory_order_relaxed);
        nudge = &spinner->nudges;
    }
    pthread_mutex_unlock(&named->gate);
    Wake(wake);
    if (nudge) syscall(SYS_futex, nudge, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void CloseMutex(MutexHandle handle) {
    auto* named = static_cast<NamedMutex*>(handle);
    pthread_mutex_lock(&registryLock);
    if (--named->references == 0) {
        NamedMutex** link = &registry;
        while (*link != named) link = &(*link)->next;
        *link = named->next;
        pthread_mutex_destroy(&named->gate);
        pthread_mutex_destroy(&named->mutex);
        DeleteNamedMutex(named);
    }
    pthread_mutex_unlock(&registryLock);
}

// The resident mutex needs no closing; any other is left to the process.
void CloseMutexAtUnload(MutexHandle) {}

}  // namespace zr::platform
