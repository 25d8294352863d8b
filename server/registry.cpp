/*
 * Keeps the state that connections on different workers share, and lets a whole-store replacement
 * wait for the requests under way. Clients, kill requests, record locks and blob pins are guarded
 * by one mutex, and each public call on them does its check and its change under a single hold of
 * it. Record locks are kept twice, by key and by owner, and both maps must change together.
 * StoreUse works apart from that mutex, with an atomic count of users, a flag and its own gate;
 * StoreReplaced belongs inside a use that took the store whole.
 */
#include "registry.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace zrs {
namespace {

// How deep this thread is in uses of the store: only the outermost takes it.
thread_local int storeDepth = 0;

}  // namespace

Registry::Registry(int workers) : started(NowSeconds()), kills_(static_cast<std::size_t>(workers)) {}

// Ids start at 1, which leaves 0 free for LockOwner to mean that nobody holds the lock.
std::int32_t Registry::Register(int worker, const std::uint8_t (&address)[16]) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int32_t id = nextId_++;
    if (nextId_ <= 0) nextId_ = 1;
    ClientEntry& e = clients_[id];
    e.id = id;
    e.worker = worker;
    std::memcpy(e.address, address, sizeof e.address);
    e.record.connectionId = id;
    e.record.loginStatus = ResultBadHandle;
    accepted++;
    return id;
}

// The entry and its locks go under one hold of the mutex, so whoever WaitClosed releases can count
// on the locks being free too.
void Registry::Unregister(std::int32_t id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clients_.erase(id);
        ReleaseLocksOf(id);
    }
    closed_.notify_all();
}

// An id that is not in the list, even one never given out, counts as closed and returns true at
// once.
bool Registry::WaitClosed(std::int32_t id, int limitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return closed_.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return clients_.count(id) == 0; });
}

StatusRecord Registry::RecordOf(std::int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = clients_.find(id);
    return it == clients_.end() ? StatusRecord{} : it->second.record;
}

// Leaves out connections that have neither published a record nor logged in.
std::vector<StatusRecord> Registry::Records() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<StatusRecord> out;
    for (const auto& [id, e] : clients_) {
        if (e.published || e.loggedIn) out.push_back(e.record);
    }
    return out;
}

void Registry::Publish(std::int32_t id, const StatusRecord& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    it->second.record = record;
    // The server's id replaces whatever the client sent, so a record cannot pass for another
    // connection's.
    it->second.record.connectionId = id;
    it->second.published = true;
}

// An empty account logs the connection out. Admins neither count towards the bound nor are held to
// it: with maxUsers 2 and two ordinary users in, a third is refused but an admin gets in. A bound
// of 0 or less means none. Counting and logging in share one hold of the mutex, so two logins
// cannot both take the last place.
bool Registry::SetLogin(std::int32_t id, const std::string& account, bool admin, std::int32_t status, int maxUsers) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return false;
    ClientEntry& e = it->second;
    if (!account.empty() && !admin && !e.loggedIn && maxUsers > 0) {
        int users = 0;
        for (const auto& [other, o] : clients_) users += o.loggedIn && !o.admin ? 1 : 0;
        if (users >= maxUsers) return false;
    }
    e.loggedIn = !account.empty();
    e.admin = admin;
    e.account = account;
    e.record.loginStatus = status;
    if (!e.published) {
        std::memset(e.record.login1, 0, sizeof e.record.login1);
        // Copies at most one byte less than the field, so the zeroed field keeps its terminator.
        std::memcpy(e.record.login1, account.data(), std::min(account.size(), sizeof e.record.login1 - 1));
    }
    return true;
}

int Registry::LoggedIn() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(clients_.begin(), clients_.end(),
                                          [](const auto& c) { return c.second.loggedIn; }));
}

int Registry::Connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(clients_.size());
}

// Only queues the request; the worker that owns the connection collects it with TakeKills. Without
// admin rights, the target must be logged in to the caller's own account.
std::int32_t Registry::Kill(std::int32_t target, const std::string& byAccount, bool byAdmin) {
    int worker;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = clients_.find(target);
        if (it == clients_.end()) return ServerNotFound;
        if (!byAdmin && !(it->second.loggedIn && it->second.account == byAccount)) return ServerDenied;
        worker = it->second.worker;
        kills_[static_cast<std::size_t>(worker)].push_back(target);
    }
    // Called with the mutex released, so the waker may call back into the registry without
    // deadlock.
    if (waker_) waker_(worker);
    return 0;
}

std::vector<std::int32_t> Registry::TakeKills(int worker) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::int32_t> out;
    out.swap(kills_[static_cast<std::size_t>(worker)]);
    return out;
}

// Checks every key before changing anything, so a refusal leaves no partial set. Repeated keys and
// keys already held count once or not at all: an owner with 99,999 locks that names one of them
// and one new key twice reaches exactly 100,000 and succeeds; two different new keys would make
// 100,001 and fail.
std::int32_t Registry::Lock(std::int32_t owner, const std::vector<LockKey>& keys) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<LockKey> fresh;
    for (const LockKey& k : keys) {
        auto frozen = frozen_.find(k.first);
        if (frozen != frozen_.end() && frozen->second != owner) return ServerLocked;
        auto it = locks_.find(k);
        if (it == locks_.end()) {
            fresh.insert(k);
        } else if (it->second != owner) {
            return ServerLocked;
        }
    }
    if (fresh.empty()) return 0;
    std::set<LockKey>& mine = owned_[owner];
    if (mine.size() + fresh.size() > kMaxLocks) {
        // The lookup above may just have created this set; empty ones are not kept.
        if (mine.empty()) owned_.erase(owner);
        return ServerTooLarge;
    }
    for (const LockKey& k : fresh) locks_.emplace(k, owner);
    mine.merge(fresh);
    return 0;
}

std::int32_t Registry::Unlock(std::int32_t owner, const LockKey& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = locks_.find(key);
    if (it == locks_.end()) return ServerNotFound;
    if (it->second != owner) return ServerLocked;
    locks_.erase(it);
    auto mine = owned_.find(owner);
    // Needs no check for a missing owner, since each lock is in both maps.
    mine->second.erase(key);
    if (mine->second.empty()) owned_.erase(mine);
    return 0;
}

void Registry::UnlockAll(std::int32_t owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    ReleaseLocksOf(owner);
}

void Registry::ReleaseLocksOf(std::int32_t owner) {
    auto mine = owned_.find(owner);
    if (mine == owned_.end()) return;
    for (const LockKey& k : mine->second) locks_.erase(k);
    owned_.erase(mine);
}

void Registry::DropLocksOf(std::int64_t db) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keys of one database are next to each other in both maps.
    auto from = locks_.lower_bound({db, Bytes()});
    // The owners' sets are updated during the walk, while the range in `locks_` is still intact,
    // and that range is erased last.
    auto to = from;
    for (; to != locks_.end() && to->first.first == db; ++to) {
        auto mine = owned_.find(to->second);
        mine->second.erase(to->first);
        if (mine->second.empty()) owned_.erase(mine);
    }
    locks_.erase(from, to);
}

// The owner's own locks do not stand in the way, but another connection's freeze does. Looking and
// freezing under one hold leaves no gap for a new lock.
bool Registry::Freeze(std::int64_t db, std::int32_t owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = locks_.lower_bound({db, Bytes()}); it != locks_.end() && it->first.first == db; ++it) {
        if (it->second != owner) return false;
    }
    auto it = frozen_.find(db);
    if (it != frozen_.end() && it->second != owner) return false;
    frozen_[db] = owner;
    return true;
}

void Registry::Thaw(std::int64_t db) {
    std::lock_guard<std::mutex> lock(mutex_);
    frozen_.erase(db);
}

std::int32_t Registry::LockOwner(const LockKey& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = locks_.find(key);
    return it == locks_.end() ? 0 : it->second;
}

std::vector<std::pair<Registry::LockKey, std::int32_t>> Registry::Locks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {locks_.begin(), locks_.end()};
}

void Registry::Pin(std::int64_t blob) {
    std::lock_guard<std::mutex> lock(mutex_);
    pins_[blob]++;
}

// With two pins on a deleted blob, the first call leaves a count of 1 and returns false; the
// second drops the entry, finds the mark and returns true.
bool Registry::Unpin(std::int64_t blob) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pins_.find(blob);
    if (it == pins_.end()) return false;
    if (--it->second > 0) return false;
    pins_.erase(it);
    return deleted_.erase(blob) > 0;
}

bool Registry::Pinned(std::int64_t blob) {
    std::lock_guard<std::mutex> lock(mutex_);
    return pins_.count(blob) > 0;
}

bool Registry::MarkDeleted(std::int64_t blob) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pins_.count(blob) == 0) return true;
    deleted_.insert(blob);
    return false;
}

// A nested use takes nothing, whatever it asks for: `whole` inside a shared use does not wait for
// the others. The whole store must be asked for by the thread's outermost use.
Registry::StoreUse::StoreUse(Registry& registry, bool whole) : registry_(registry) {
    if (storeDepth++ > 0) return;
    taken_ = true;
    whole_ = whole;
    Registry& r = registry_;
    if (whole) {
        r.replaceMutex_.lock();
        std::unique_lock<std::mutex> lock(r.gateMutex_);
        r.replacing_ = true;
        r.gate_.wait(lock, [&] { return r.storeUsers_.load() == 0; });
        return;
    }
    // Announced first, then the replacement's flag read: a replacement that
    // set it meanwhile sees this use and waits for it to step back.
    for (;;) {
        r.storeUsers_++;
        if (!r.replacing_.load()) return;
        std::unique_lock<std::mutex> lock(r.gateMutex_);
        // Steps back under the gate's mutex, so the waiting replacement cannot miss the wake-up.
        if (--r.storeUsers_ == 0) r.gate_.notify_all();
        r.gate_.wait(lock, [&] { return !r.replacing_.load(); });
    }
}

Registry::StoreUse::~StoreUse() {
    --storeDepth;
    if (!taken_) return;
    Registry& r = registry_;
    if (whole_) {
        {
            std::lock_guard<std::mutex> lock(r.gateMutex_);
            r.replacing_ = false;
        }
        r.gate_.notify_all();
        r.replaceMutex_.unlock();
        return;
    }
    if (--r.storeUsers_ == 0 && r.replacing_.load()) {
        // The mutex is taken just to notify: a replacement that has read the old count but is not
        // yet asleep would otherwise miss this and wait on.
        std::lock_guard<std::mutex> lock(r.gateMutex_);
        r.gate_.notify_all();
    }
}

void Registry::StoreReplaced() {
    std::lock_guard<std::mutex> lock(mutex_);
    generation_++;
    locks_.clear();
    owned_.clear();
    // Pins stay counted: their readers still let go of them. A blob that
    // was marked in the old store is not the new store's to delete.
    deleted_.clear();
}

}  // namespace zrs
