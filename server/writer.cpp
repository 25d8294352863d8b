#include "writer.h"

#include <cctype>
#include <chrono>

#include "handlers.h"
#include "wire/wire.h"

namespace zrs {
namespace {

using zr::wire::Opcode;

// Whether client SQL may change anything, from its first word: a query
// (SELECT, VALUES, EXPLAIN, a pragma that only describes) does not, and
// neither does WITH before a query. Anything else is taken for a change.
// Taking a query for a change only costs it its place among the readers;
// a change taken for a query still runs correctly (on the worker, queued in
// SQLite's busy handler), so a wrong guess is never unsafe.
bool SqlWrites(const Request& q) {
    const Bytes& p = q.payload.InMemoryBytes();
    std::size_t at = 0;
    for (;;) {
        while (at < p.size() && std::isspace(p[at])) ++at;
        if (at + 1 < p.size() && p[at] == '-' && p[at + 1] == '-') {
            while (at < p.size() && p[at] != '\n') ++at;
        } else if (at + 1 < p.size() && p[at] == '/' && p[at + 1] == '*') {
            at += 2;
            while (at + 1 < p.size() && !(p[at] == '*' && p[at + 1] == '/')) ++at;
            at += 2;
        } else {
            break;
        }
    }
    std::string word;
    while (at < p.size() && std::isalpha(p[at])) word += static_cast<char>(std::toupper(p[at++]));
    if (word == "SELECT" || word == "VALUES" || word == "EXPLAIN" || word == "PRAGMA") return false;
    if (word != "WITH") return true;
    std::string rest;
    for (; at < p.size(); ++at) rest += static_cast<char>(std::toupper(p[at]));
    for (const char* change : {"INSERT", "UPDATE", "DELETE", "REPLACE"}) {
        if (rest.find(change) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

WriteKind WriteKindOf(const Request& q, const Session& session) {
    switch (static_cast<Opcode>(q.header.opcode)) {
        case Opcode::NewRec:
        case Opcode::ModRec:
        case Opcode::DelRec:
            // Inside a transaction they are only held.
            return session.transaction ? WriteKind::None : WriteKind::Grouped;
        case Opcode::EndTransaction:
            return session.transaction && q.header.param1 == 0 ? WriteKind::Grouped : WriteKind::None;
        case Opcode::IncFld:
        case Opcode::WriteData:
        case Opcode::IncSysFld:
        case Opcode::GetNextId:
        case Opcode::NewRelationGroup:
        case Opcode::AddRelationGroup:
        case Opcode::AddParent:
        case Opcode::AddChild:
        case Opcode::WriteDbLog:
            return WriteKind::Grouped;
        case Opcode::LockRecord:
        case Opcode::LockRecords:
            return WriteKind::Locking;
        case Opcode::DefineKey:
        case Opcode::DropDatabase:
        case Opcode::Reindex:
        case Opcode::Restructure:
            return WriteKind::Alone;
        case Opcode::SqlOperation:
            return SqlWrites(q) ? WriteKind::Alone : WriteKind::None;
        default:
            return WriteKind::None;
    }
}

namespace {
// How often the file store's log is folded back.
constexpr auto kCheckpointEvery = std::chrono::milliseconds(100);
// A write of another connection within this time means that several write
// at once: a request then waits for the writer's next batch, to share its
// commit, instead of committing alone in the batch's way.
constexpr auto kOthersWriting = std::chrono::milliseconds(1);
}  // namespace

Writer::Writer(const StoreConfig& config, Registry& registry)
    : registry_(registry), store_(std::make_unique<Store>(config)) {
    store_->ServeTheWriter();
    if (!store_->InMemory()) {
        checkpointStore_ = std::make_unique<Store>(config);
        store_->Exec("PRAGMA wal_autocheckpoint=0");
    }
}

Writer::~Writer() { Stop(); }

void Writer::Start() {
    answerer_ = std::thread([this] { Answers(); });
    thread_ = std::thread([this] { Loop(); });
    if (checkpointStore_) checkpointer_ = std::thread([this] { Checkpoints(); });
}

void Writer::Stop() {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    stopWait_.notify_all();
    if (thread_.joinable()) thread_.join();  // its last answers handed on
    if (answerer_.joinable()) answerer_.join();
    if (checkpointer_.joinable()) checkpointer_.join();
}

void Writer::Checkpoints() {
    std::unique_lock<std::mutex> lock(queueMutex_);
    while (!stopping_) {
        stopWait_.wait_for(lock, kCheckpointEvery, [this] { return stopping_; });
        lock.unlock();
        // Passive: it takes what no reader still needs and waits for nobody.
        sqlite3_wal_checkpoint_v2(checkpointStore_->Db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        lock.lock();
    }
}

bool Writer::Run(WriteKind kind, std::uint64_t who, const Work& work, Done done) {
    const auto now = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> use(storeMutex_, std::defer_lock);
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // Alone: no other connection's write came within kOthersWriting,
        // before this one or since this connection's writes began.
        const bool alone = now - (who == lastWho_ ? lastSwitch_ : lastArrival_) >= kOthersWriting;
        if (who != lastWho_) {
            lastWho_ = who;
            lastSwitch_ = now;
        }
        lastArrival_ = now;
        // At once only while the writer's thread sleeps: under load a
        // request waits for the next batch rather than commit alone in the
        // batch's way.
        if (!(alone && queue_.empty() && sleeping_ && use.try_lock())) queue_.push_back({kind, work, std::move(done)});
    }
    if (!use.owns_lock()) {
        wake_.notify_one();
        return false;
    }
    Registry::StoreUse storeUse(registry_);
    work(*store_);
    store_->EndRequest();
    return true;
}

void Writer::Loop() {
    for (;;) {
        std::vector<Job> jobs;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            sleeping_ = queue_.empty();
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            sleeping_ = false;
            if (queue_.empty()) break;
        }
        // Another connection waits for the store (a change made outside the
        // batches): its next try, a millisecond apart, finds the store free.
        if (OthersWaitForTheStore()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            jobs.swap(queue_);
        }
        std::lock_guard<std::mutex> own(storeMutex_);
        Registry::StoreUse use(registry_);
        RunBatch(jobs);
    }
    std::lock_guard<std::mutex> lock(answerMutex_);
    answersEnd_ = true;
    answerWake_.notify_one();
}

void Writer::HandOn(std::vector<Answer>& answers) {
    if (answers.empty()) return;
    {
        std::lock_guard<std::mutex> lock(answerMutex_);
        for (auto& a : answers) answers_.push_back(std::move(a));
    }
    answers.clear();
    answerWake_.notify_one();
}

void Writer::Answers() {
    std::vector<Answer> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(answerMutex_);
            answerWake_.wait(lock, [this] { return answersEnd_ || !answers_.empty(); });
            if (answers_.empty()) return;
            batch.swap(answers_);
        }
        for (auto& [done, status] : batch) done(status);
        batch.clear();
    }
}

void Writer::RunBatch(std::vector<Job>& jobs) {
    std::vector<Job*> grouped, locking, alone;
    for (Job& job : jobs) {
        (job.kind == WriteKind::Grouped ? grouped : job.kind == WriteKind::Locking ? locking : alone).push_back(&job);
    }
    // The small changes first, together, and answered as soon as they are
    // committed; then the locks, which see those changes committed; then
    // whatever runs alone, however long it takes. The answers go out from a
    // thread of their own (waking a worker costs), while this one goes on.
    std::vector<std::int32_t> failures(grouped.size(), 0);
    for (std::size_t at = 0; at < grouped.size();) at = RunGroup(grouped, at, failures);
    std::vector<Answer> answers;
    for (std::size_t i = 0; i < grouped.size(); ++i) answers.emplace_back(std::move(grouped[i]->done), failures[i]);
    for (Job* job : locking) {
        job->work(*store_);
        store_->EndRequest();
        answers.emplace_back(std::move(job->done), 0);
    }
    HandOn(answers);
    for (Job* job : alone) {
        job->work(*store_);
        store_->EndRequest();
        answers.emplace_back(std::move(job->done), 0);
        HandOn(answers);
    }
}

std::size_t Writer::RunGroup(std::vector<Job*>& grouped, std::size_t from, std::vector<std::int32_t>& failures) {
    int rc = store_->BeginBatch();
    if (rc != SQLITE_OK) {
        for (std::size_t i = from; i < grouped.size(); ++i) failures[i] = StatusOf(rc);
        return grouped.size();
    }
    for (std::size_t i = from; i < grouped.size(); ++i) {
        grouped[i]->work(*store_);
        store_->EndRequest();
        if (store_->BatchLost()) {
            // The job's failure (the store full, out of memory, an I/O
            // error) rolled back the whole transaction: the jobs before it in
            // this batch lost their changes too, and say so.
            for (std::size_t j = from; j < i; ++j) failures[j] = ServerStoreError;
            store_->EndBatch(false);
            return i + 1;
        }
    }
    if ((rc = store_->EndBatch(true)) != SQLITE_OK) {
        for (std::size_t i = from; i < grouped.size(); ++i) failures[i] = StatusOf(rc);
    }
    return grouped.size();
}

}  // namespace zrs
