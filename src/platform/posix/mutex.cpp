// The process-wide named mutex on POSIX systems: re-entrant for its owner,
// waited for with a time-out, and reporting abandonment when its owner thread
// ended while holding it, as a Windows kernel mutex does.
//
// How the lock passes from thread to thread. It is held for one exchange at
// a time, so a waiter usually gets it soon, and a thread that is awake takes
// it over in a moment, while waking a sleeping one takes long, on some
// systems as long as an exchange. But a thread that waits awake takes a
// processor from the program the library lives in. So at most one waiter at
// a time waits awake, trying the lock: the spinner. The others sleep, in the
// order they came, each on a word of its own.
//
// A thread that comes to wait while no one spins becomes the spinner, and a
// thread that releases the lock stays until the spinner has taken it over:
// two threads calling again and again take turns without anyone being woken.
// Every kTurnNanoseconds the thread that becomes the spinner also wakes the
// oldest sleeper and names it next: it spins once this spinner has taken the
// lock, and whoever comes to wait meanwhile sleeps; so every waiter has its
// turn, in the order it came. A thread that releases the lock while no one
// spins wakes the oldest sleeper to spin; if that one is not awake yet when
// a thread comes to wait, the thread that is awake spins first and the woken
// one next. The thread that has just taken the lock wakes no one, for its
// exchange would wait for that, but where the one named next has fallen
// asleep again. A spinner that does not get the lock soon sleeps in the lock
// itself, and is woken when it is released or its owner thread ends.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "base/memory.h"
#include "platform/platform.h"

namespace zr::platform {

namespace {

// A thread waiting for its turn to spin; it lives on that thread's stack.
struct Waiter {
    Waiter* next;
    bool queued;             // in the queue; guarded by the gate, as is parked
    bool parked;             // named next, and asleep until the spinner has taken the lock
    std::atomic<int> state;  // the word the thread sleeps on
};

struct NamedMutex {
    NamedMutex* next;
    int references;
    char name[64];
    pthread_mutex_t mutex;            // recursive and robust: the owner, and abandonment
    std::atomic<const void*> owner;   // the owner thread's mark while it holds the lock
    int depth;                        // the owner's waits not yet released; only the owner touches it
    std::atomic<unsigned> handOvers;  // how often a spinner has taken the lock
    pthread_mutex_t gate;             // guards the six below, held for a few instructions
    std::atomic<bool> spinnerTaken;
    Waiter* wokenSpinner;        // made the spinner and woken, but not spinning yet
    Waiter* nextSpinner;         // to spin once the spinner has taken the lock
    std::atomic<Waiter*> first;  // the sleeping waiters, oldest first
    Waiter* last;
    timespec lastTurn;  // when a sleeper was last named next
};

// The mutexes of the process by name, so that creating one that exists opens it.
pthread_mutex_t registryLock = PTHREAD_MUTEX_INITIALIZER;
NamedMutex* registry = nullptr;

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
    new (&named->handOvers) std::atomic<unsigned>(0);
    new (&named->spinnerTaken) std::atomic<bool>(false);
    named->wokenSpinner = named->nextSpinner = nullptr;
    new (&named->first) std::atomic<Waiter*>(nullptr);
    named->last = nullptr;
    named->lastTurn = {};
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
    } else if ((found = static_cast<NamedMutex*>(Allocate(sizeof(NamedMutex))))) {
        std::strcpy(found->name, name);
        found->references = 1;
        if (Initialise(found)) {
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

timespec Plus(timespec time, long nanoseconds) {
    time.tv_sec += nanoseconds / 1000000000L;
    time.tv_nsec += nanoseconds % 1000000000L;
    if (time.tv_nsec >= 1000000000L) {
        time.tv_sec += 1;
        time.tv_nsec -= 1000000000L;
    }
    return time;
}

bool Before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// How long the spinner tries before it sleeps: longer than most exchanges
// with a near server take.
constexpr long kSpinNanoseconds = 200000;
// How long a releasing thread stays for the spinner to take the lock.
constexpr long kHandOverNanoseconds = 20000;
// How often the oldest sleeper is woken to take its turn while threads that
// are awake take the lock from each other: the longest a waiter waits is
// about this times the number of waiters before it.
constexpr long kTurnNanoseconds = 4000000;
// How long a sleeping waiter sleeps before it looks again: if the spinner
// took the lock and its thread ended with it, no release will wake anyone.
constexpr long kLookAgainNanoseconds = 100000000;

// Sleeps in the lock until it is free, its owner has ended, or the deadline
// (on the monotonic clock) has passed.
int SleepInLock(pthread_mutex_t* mutex, const timespec& deadline) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer knows neither pthread_mutex_clocklock nor an abandoned
    // lock taken by a timed wait: it is tried again every millisecond.
    for (;;) {
        const int tried = pthread_mutex_trylock(mutex);
        const timespec now = Now();
        if (tried != EBUSY || !Before(now, deadline)) return tried;
        const timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
#else
    return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#endif
}

// A moment of waiting awake: the processor is told so, and now and then
// given to other threads.
void Pause(unsigned round) {
    if (round % 256 == 255) {
        sched_yield();
        return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// The spinner's wait: awake for a moment, trying the lock whenever its owner
// has let go of it, then asleep in the lock.
int Spin(NamedMutex* named, const timespec& deadline) {
    const timespec awake = Plus(Now(), kSpinNanoseconds);
    for (unsigned round = 0;; ++round) {
        if (!named->owner.load(std::memory_order_relaxed) || round % 64 == 0) {
            const int tried = pthread_mutex_trylock(&named->mutex);
            if (tried != EBUSY) return tried;
        }
        if (round % 16 == 0) {
            const timespec now = Now();
            if (!Before(now, deadline)) return EBUSY;
            if (!Before(now, awake)) break;
        }
        Pause(round);
    }
    return SleepInLock(&named->mutex, deadline);
}

// The states of a waiter, in the word it sleeps on.
enum : int {
    kAsleep = 0,   // in the queue
    kNext = 1,     // to spin once the spinner has taken the lock
    kSpinner = 2,  // to spin now
};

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

// With the gate held: gives the waiter a new state; true when it sleeps and
// must be woken for it, once the gate is released.
bool Promote(NamedMutex* named, Waiter* waiter, int state) {
    const bool asleep = waiter->queued || waiter->parked;
    if (waiter->queued) Unqueue(named, waiter);
    waiter->state.store(state, std::memory_order_release);
    return asleep;
}

void Wake(Waiter* waiter) {
    // The waiter may see its word before this call and be gone: a wake-up
    // for whatever waits there next, which every such wait allows for.
    if (waiter) syscall(SYS_futex, &waiter->state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// With the gate held: the role of the spinner that has ended goes to the one
// named next, or, when the lock was not taken, to the oldest sleeper; the
// waiter to wake for it, if any.
Waiter* PassSpinning(NamedMutex* named, bool acquired) {
    Waiter* heir = named->nextSpinner;
    named->nextSpinner = nullptr;
    if (!heir && !acquired) heir = named->first.load(std::memory_order_relaxed);
    named->spinnerTaken.store(heir != nullptr, std::memory_order_relaxed);
    const bool asleep = heir && Promote(named, heir, kSpinner);
    named->wokenSpinner = asleep ? heir : nullptr;
    return asleep ? heir : nullptr;
}

// Queues the caller (the gate held, and released here) and sleeps until it
// is made the spinner; false when the deadline comes first. Named next, it
// waits awake for a while, then asleep.
bool AwaitTurn(NamedMutex* named, const timespec& deadline) {
    Waiter self;
    self.next = nullptr;
    self.queued = true;
    self.parked = false;
    self.state.store(kAsleep, std::memory_order_relaxed);
    if (named->last) {
        named->last->next = &self;
    } else {
        named->first.store(&self, std::memory_order_relaxed);
    }
    named->last = &self;
    pthread_mutex_unlock(&named->gate);

    bool waitedAwake = false;
    for (;;) {
        int state = self.state.load(std::memory_order_acquire);
        if (state == kNext && !waitedAwake) {
            // Named next: awake, as the lock will soon be released.
            const timespec awake = Plus(Now(), kSpinNanoseconds);
            for (unsigned round = 0; (state = self.state.load(std::memory_order_acquire)) == kNext; ++round) {
                if (round % 16 == 0 && !Before(Now(), awake)) break;
                Pause(round);
            }
            waitedAwake = true;
        }
        if (state != kAsleep) {
            // Made the spinner, and so it spins now; or still next, and
            // asleep again until the spinner has taken the lock.
            pthread_mutex_lock(&named->gate);
            state = self.state.load(std::memory_order_acquire);
            if (state == kSpinner && named->wokenSpinner == &self) named->wokenSpinner = nullptr;
            self.parked = state == kNext && waitedAwake;
            pthread_mutex_unlock(&named->gate);
            if (state == kSpinner) return true;
            if (!self.parked && state == kNext) continue;  // named next just now
        }
        const timespec look = Plus(Now(), kLookAgainNanoseconds);
        const timespec& until = Before(look, deadline) ? look : deadline;
        const long slept =
            syscall(SYS_futex, &self.state, FUTEX_WAIT_BITSET_PRIVATE, state, &until, nullptr, FUTEX_BITSET_MATCH_ANY);
        if (slept == 0 || errno != ETIMEDOUT) continue;

        // Time to look: the deadline has come, or no one is left to wake us.
        pthread_mutex_lock(&named->gate);
        self.parked = false;
        bool spinner = self.state.load(std::memory_order_acquire) == kSpinner;
        if (spinner && named->wokenSpinner == &self) named->wokenSpinner = nullptr;
        const bool late = !Before(Now(), deadline);
        if (!spinner && self.queued && !named->spinnerTaken.load(std::memory_order_relaxed) &&
            named->first.load(std::memory_order_relaxed) == &self) {
            Unqueue(named, &self);
            named->spinnerTaken.store(true, std::memory_order_relaxed);
            spinner = true;
        } else if (!spinner && late) {
            if (self.queued) Unqueue(named, &self);
            if (named->nextSpinner == &self) named->nextSpinner = nullptr;
        }
        pthread_mutex_unlock(&named->gate);
        if (spinner) return true;
        if (late) return false;
    }
}

}  // namespace

WaitResult WaitMutex(MutexHandle handle, std::uint32_t milliseconds) {
    auto* named = static_cast<NamedMutex*>(handle);
    // Already ours, or free with no one waiting for it; a thread does not
    // take the lock from under those that wait.
    const bool awaited =
        named->spinnerTaken.load(std::memory_order_relaxed) || named->first.load(std::memory_order_relaxed);
    if (!awaited || milliseconds == 0 || named->owner.load(std::memory_order_relaxed) == ThisThread()) {
        const int tried = pthread_mutex_trylock(&named->mutex);
        if (tried != EBUSY || milliseconds == 0) return Outcome(named, tried);
    }

    const timespec now = Now();
    const timespec deadline = Plus(now, static_cast<long>(milliseconds) * 1000000L);
    pthread_mutex_lock(&named->gate);
    if (Waiter* woken = named->nextSpinner ? nullptr : named->wokenSpinner) {
        // The spinner woken for the lock is not awake yet, and this thread
        // is: it spins in its place, and the woken one after it.
        named->wokenSpinner = nullptr;
        woken->state.store(kNext, std::memory_order_release);
        named->nextSpinner = woken;
        pthread_mutex_unlock(&named->gate);
    } else if (!named->spinnerTaken.load(std::memory_order_relaxed)) {
        named->spinnerTaken.store(true, std::memory_order_relaxed);
        // The oldest sleeper's turn: woken now, it spins once this thread has
        // taken the lock.
        Waiter* oldest = named->first.load(std::memory_order_relaxed);
        const bool turn = oldest && !Before(now, Plus(named->lastTurn, kTurnNanoseconds));
        if (turn) {
            named->nextSpinner = oldest;
            named->lastTurn = now;
            Promote(named, oldest, kNext);
        }
        pthread_mutex_unlock(&named->gate);
        Wake(turn ? oldest : nullptr);
    } else if (!AwaitTurn(named, deadline)) {
        return WaitResult::TimedOut;
    }
    const int code = Spin(named, deadline);

    pthread_mutex_lock(&named->gate);
    const bool acquired = code == 0 || code == EOWNERDEAD;
    if (acquired) named->handOvers.fetch_add(1, std::memory_order_relaxed);
    Waiter* heir = PassSpinning(named, acquired);
    pthread_mutex_unlock(&named->gate);
    Wake(heir);
    return Outcome(named, code);
}

void ReleaseMutex(MutexHandle handle) {
    auto* named = static_cast<NamedMutex*>(handle);
    if (--named->depth != 0) return (void)pthread_mutex_unlock(&named->mutex);
    named->owner.store(nullptr, std::memory_order_relaxed);
    const unsigned handOvers = named->handOvers.load(std::memory_order_relaxed);
    pthread_mutex_unlock(&named->mutex);
    if (named->spinnerTaken.load(std::memory_order_relaxed)) {
        // The spinner takes the lock in a moment; a call that came again from
        // this thread before that would only have to sleep.
        const timespec until = Plus(Now(), kHandOverNanoseconds);
        for (unsigned round = 0; named->handOvers.load(std::memory_order_relaxed) == handOvers; ++round) {
            if (round % 16 == 0 && !Before(Now(), until)) break;
            Pause(round);
        }
        return;
    }
    if (!named->first.load(std::memory_order_relaxed)) return;
    // No one spins for the lock just released, but threads sleep for it.
    pthread_mutex_lock(&named->gate);
    Waiter* heir = named->spinnerTaken.load(std::memory_order_relaxed) ? nullptr : PassSpinning(named, false);
    pthread_mutex_unlock(&named->gate);
    Wake(heir);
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
        Release(named);
    }
    pthread_mutex_unlock(&registryLock);
}

}  // namespace zr::platform
