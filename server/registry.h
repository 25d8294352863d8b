// What the workers share about connections: the client list with each
// connection's status record, record locks, blobs that are being sent or
// written, kill requests, and the server's figures. One mutex guards it all;
// every call holds it only briefly.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common.h"

namespace zrs {

// One connection as the other connections see it.
struct ClientEntry {
    std::int32_t id = 0;
    int worker = 0;
    std::uint8_t address[16] = {};
    StatusRecord record{};
    bool published = false;   // a SetUserInfo has arrived
    bool loggedIn = false;
    bool admin = false;
    std::string account;
};

class Registry {
public:
    explicit Registry(int workers);

    // Called with a worker's index when something was queued for it.
    void SetWaker(std::function<void(int)> waker) { waker_ = std::move(waker); }

    std::int32_t Register(int worker, const std::uint8_t (&address)[16]);
    void Unregister(std::int32_t id);

    // The record of a connection as lists show it: the one it published, or,
    // before that, one the server makes up (user name in login1, the
    // connection id, its login status).
    StatusRecord RecordOf(std::int32_t id);
    std::vector<StatusRecord> Records();
    void Publish(std::int32_t id, const StatusRecord& record);
    // Logs a connection in or out. maxUsers bounds the connections logged in
    // to ordinary accounts at once; false when that bound is reached.
    bool SetLogin(std::int32_t id, const std::string& account, bool admin, std::int32_t status, int maxUsers);
    int LoggedIn();
    int Connections();

    // Closes connection `target` on behalf of `by` (an account, admin or not).
    std::int32_t Kill(std::int32_t target, const std::string& byAccount, bool byAdmin);
    std::vector<std::int32_t> TakeKills(int worker);
    // Waits until connection `id` has left the client list (closed, its
    // locks released), at most `limitMs`; false when it has not by then.
    bool WaitClosed(std::int32_t id, int limitMs);

    // Record locks, by database id and key.
    using LockKey = std::pair<std::int64_t, Bytes>;
    // The most locks one connection holds at once.
    static constexpr std::size_t kMaxLocks = 100000;
    // Takes every key for `owner`, or none: ServerLocked when another
    // connection holds one of them, ServerTooLarge when the owner would hold
    // more than kMaxLocks.
    std::int32_t Lock(std::int32_t owner, const std::vector<LockKey>& keys);
    std::int32_t Unlock(std::int32_t owner, const LockKey& key);
    void UnlockAll(std::int32_t owner);
    void DropLocksOf(std::int64_t db);
    // While `owner` changes the keys of database `db`: false when another
    // connection holds a lock there; else, until Thaw, no other connection
    // gets one there (ServerLocked).
    bool Freeze(std::int64_t db, std::int32_t owner);
    void Thaw(std::int64_t db);
    // The holder of a lock, 0 for none.
    std::int32_t LockOwner(const LockKey& key);
    std::vector<std::pair<LockKey, std::int32_t>> Locks();

    // Blobs being sent: a deleted blob is only marked while pinned, and the
    // last Unpin says it may go.
    void Pin(std::int64_t blob);
    bool Unpin(std::int64_t blob);  // true: deleted meanwhile, remove it now
    bool MarkDeleted(std::int64_t blob);  // true: not pinned, remove it now
    bool Pinned(std::int64_t blob);

    // The store's generation: RestoreArchive replaces the whole store, and
    // what a session holds from before (numbers, positions, streams, held
    // changes, locks) names nothing in the new one.
    std::uint64_t Generation() const { return generation_.load(); }
    // Requests use the store shared; replacing it takes it whole, once no
    // request is under way and while none starts. Uses nested on one thread
    // take it once.
    class StoreUse {
    public:
        explicit StoreUse(Registry& registry, bool whole = false);
        ~StoreUse();
        StoreUse(const StoreUse&) = delete;
        StoreUse& operator=(const StoreUse&) = delete;

    private:
        Registry& registry_;
        bool taken_ = false;
        bool whole_ = false;
    };
    // Called with the store taken whole, once it was replaced: a new
    // generation, and the old one's locks and delete marks forgotten.
    void StoreReplaced();

    // Figures for EngineStatistic.
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> bytesIn{0};
    std::atomic<std::uint64_t> bytesOut{0};
    std::atomic<std::uint64_t> accepted{0};
    const std::int64_t started;

private:
    std::mutex mutex_;
    std::function<void(int)> waker_;
    std::int32_t nextId_ = 1;
    std::map<std::int32_t, ClientEntry> clients_;
    std::vector<std::vector<std::int32_t>> kills_;
    std::condition_variable closed_;
    void ReleaseLocksOf(std::int32_t owner);  // mutex held

    std::map<LockKey, std::int32_t> locks_;
    std::map<std::int32_t, std::set<LockKey>> owned_;  // the same locks by holder
    std::map<std::int64_t, std::int32_t> frozen_;  // database -> the connection changing its keys
    std::map<std::int64_t, int> pins_;
    std::set<std::int64_t> deleted_;

    std::atomic<std::uint64_t> generation_{1};
    std::atomic<int> storeUsers_{0};
    std::atomic<bool> replacing_{false};
    std::mutex replaceMutex_;  // one replacement at a time
    std::mutex gateMutex_;
    std::condition_variable gate_;
};

}  // namespace zrs
