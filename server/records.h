// Databases and records, shared by the record operations, transactions and
// maintenance.
#pragma once

#include <cstdint>
#include <string>

#include "handlers.h"

namespace zrs {

// The key length of a database created without one.
inline constexpr int kDefaultKeyLength = 8;
inline constexpr int kMaxKeyLength = 1024;

struct Db {
    std::int64_t id = 0;
    int keyLength = 0;
    std::string name;
};

// The database a connection opened under `number`: ServerNotOpen when the
// number is not open, ServerNotFound when the database was dropped since.
std::int32_t OpenedDb(Context& ctx, std::int32_t number, Db& out);
std::int32_t DbById(Store& store, std::int64_t id, Db& out);
std::int32_t DbByName(Store& store, const std::string& name, Db& out);
// Creates a database; ServerExists when the name is taken.
std::int32_t CreateDb(Store& store, const std::string& name, int keyLength, const std::string& description, Db& out);
// Gives a database a new key length, recomputing every key inside the
// caller's write transaction: ServerMalformed when a record is shorter than
// the new length, ServerExists when two records would share a key.
std::int32_t SetKeyLength(Store& store, std::int64_t db, int keyLength);

// Gives databases a new key length (DefineKey, Restructure): those that have
// it already are left as they are; ServerLocked when another connection
// holds a lock in one that changes. The caller's locks there and its
// positions go with the old keys.
std::int32_t ChangeKeyLengths(Context& ctx, const std::vector<Db>& dbs, int keyLength);

// Applies one change inside the caller's write transaction; the second,
// change `op` of `record`, to the database `db` as read in that transaction.
std::int32_t ApplyChange(Context& ctx, const Change& change);
std::int32_t ApplyChangeTo(Context& ctx, const Db& db, std::uint8_t op, const Bytes& record);

}  // namespace zrs
