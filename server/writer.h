// The writer: every change to the server's records goes through one store
// connection, so that writers never wait for each other in SQLite's busy
// handler. Whatever the workers hand it while it is busy is applied together
// (each request in a savepoint of its own, so that a failing one fails
// alone), committed once, and only then answered. A worker that finds the
// writer idle runs its request at once on its own thread, in a transaction
// of its own, which costs no thread switch.
//
// Record locks are granted here too, and only while no write is between its
// lock check and its commit: a lock, once granted, sees no change that was
// under way when it was taken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common.h"
#include "registry.h"
#include "session.h"
#include "store.h"

namespace zrs {

enum class WriteKind {
    None,      // no change to the store: served on the connection's own worker
    Grouped,   // a small change, committed together with others
    Alone,     // a change of any size (client SQL, whole databases): its own transaction
    Locking,   // a record lock: granted after the changes before it are committed
};

// Where a request runs.
WriteKind WriteKindOf(const Request& request, const Session& session);

class Writer {
public:
    // Opens the writer's store connection; throws std::runtime_error when it
    // cannot. The work runs while the store is in use (Registry::StoreUse),
    // taken before any transaction begins, so that a restore never waits
    // for a transaction that waits for it.
    Writer(const StoreConfig& config, Registry& registry);
    ~Writer();  // Stop, then join
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void Start();
    // Finishes the work handed in so far, then ends the thread.
    void Stop();

    using Work = std::function<void(Store&)>;
    using Done = std::function<void(std::int32_t)>;
    // Runs `work` (one request's handler of connection `who`) on the
    // writer's store: at once on the calling thread when the writer is idle
    // and no other connection is writing at the same time (true), else later on
    // the writer's thread (false), and then `done` is called there with 0,
    // or with the status of a failure that undid the work's changes after it
    // ran (its batch could not be committed).
    bool Run(WriteKind kind, std::uint64_t who, const Work& work, Done done);

private:
    struct Job {
        WriteKind kind;
        Work work;
        Done done;
    };

    using Answer = std::pair<Done, std::int32_t>;

    void Loop();
    void RunBatch(std::vector<Job>& jobs);
    // Hands answers on to the answering thread, which calls them.
    void HandOn(std::vector<Answer>& answers);
    void Answers();
    // The grouped jobs from `from` on in one transaction; returns where the
    // next transaction starts (a job that lost the transaction ends it).
    std::size_t RunGroup(std::vector<Job*>& grouped, std::size_t from, std::vector<std::int32_t>& failures);

    void Checkpoints();

    Registry& registry_;
    std::unique_ptr<Store> store_;
    // The file store's log is folded back by a connection of its own, away
    // from the commits (which would otherwise fold it, syncing the file,
    // now and then while a client waits).
    std::unique_ptr<Store> checkpointStore_;
    std::thread checkpointer_;
    std::mutex storeMutex_;  // held by whoever uses store_
    std::mutex queueMutex_;
    std::condition_variable wake_;
    std::condition_variable stopWait_;  // the checkpointer's
    std::vector<Job> queue_;
    // The connection whose write came last, when its writes began (since
    // another's) and when the last came; under queueMutex_.
    std::uint64_t lastWho_ = 0;
    std::chrono::steady_clock::time_point lastSwitch_, lastArrival_;
    bool stopping_ = false;
    bool sleeping_ = false;  // the writer's thread waits for work
    std::thread thread_;

    std::mutex answerMutex_;
    std::condition_variable answerWake_;
    std::vector<Answer> answers_;
    bool answersEnd_ = false;  // the writer's thread is gone: nothing more comes
    std::thread answerer_;
};

}  // namespace zrs
