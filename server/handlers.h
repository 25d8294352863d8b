// The operations: one handler per opcode, each turning a request into its
// reply. Handlers run on the worker thread that owns the connection, with
// that worker's store connection.
#pragma once

#include <cstdint>
#include <string>

#include "common.h"
#include "registry.h"
#include "session.h"
#include "store.h"

namespace zrs {

class Accounts;

// Everything a handler may use.
class Context {
public:
    Context(Session& s, Store& st, Registry& r, const Config& c) : session(s), store(st), registry(r), config(c) {}
    Session& session;
    Store& store;
    Registry& registry;
    const Config& config;
};

using Handler = void (*)(Context&, const Request&, Reply&);

struct Operation {
    std::int32_t opcode;
    Handler handler;
    bool beforeLogin;  // allowed before a login
    bool blobContent;  // payload is blob content: up to kMaxMessage, spooled when large
};

// The operation of an opcode, or null for one the server does not know.
const Operation* FindOperation(std::int32_t opcode);

// Called when a connection goes: gives up what it holds.
void EndSession(Context& ctx);
// The blob streams still open on the connection: written blobs are dropped.
void EndStreams(Context& ctx);
// Called before a request when the store was replaced since the session's
// last one: every number, position, stream, lock and held change it made in
// the old store is forgotten, so that none of them names anything in the new
// one (nothing of the new store is deleted for them).
void ForgetStore(Context& ctx);
void ForgetStreams(Context& ctx);

// Makes a blob area; ServerExists when the name is taken.
std::int32_t NewArea(Store& store, const std::string& name, std::int64_t& id);

// Per area, in handlers_*.cpp.
void UserHandlers(std::vector<Operation>& out);
void RecordHandlers(std::vector<Operation>& out);
void BlobHandlers(std::vector<Operation>& out);
void AdminHandlers(std::vector<Operation>& out);

// --- Helpers shared by the areas ---------------------------------------------------

// Answers with this status: `return Refuse(r, status);` ends a handler.
inline void Refuse(Reply& r, std::int32_t status) { r.status = status; }

// The texts of a text-list payload (each followed by one NUL byte); false
// when the payload does not hold exactly `count` of them.
bool SplitTexts(const Payload& payload, std::size_t count, std::vector<std::string>& out);
// A name for a database, blob area, parameter or counter: 1 to kMaxNameLength
// printable ASCII characters.
bool ValidName(const std::string& name);
// A server parameter's value (empty when unset).
std::string GetParam(Store& store, const std::string& name);
// The user limit when the parameter maxusers is not set.
inline constexpr std::int32_t kDefaultMaxUsers = 1024;
std::int32_t MaxUsers(Store& store);
// Appends a text and its terminator; the reply's text blocks all end so.
Bytes TextBlock(const std::string& text);

// Runs `body` (returning a status) in a write transaction that is committed
// before the reply goes out; a failure of the body or of the commit rolls
// everything back.
template <typename Body>
std::int32_t InWriteTransaction(Store& store, Body body) {
    int rc = store.Begin();
    if (rc != SQLITE_OK) return StatusOf(rc);
    const std::int32_t status = body();
    if (status != 0) {
        store.Rollback();
        return status;
    }
    if ((rc = store.Commit()) != SQLITE_OK) {
        store.Rollback();
        return StatusOf(rc);
    }
    return 0;
}

}  // namespace zrs
