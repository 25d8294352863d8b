// One client connection's own state, owned by the worker that serves it:
// login, open databases and positions, its transaction, streams, SQL result,
// cursors and packages. Nothing here is seen by other connections; what they
// see lives in the Registry.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common.h"

namespace zrs {

class Store;
class Registry;

// A record change held in a transaction until EndTransaction.
struct Change {
    std::uint8_t op = 0;  // 1 new, 2 modify, 3 delete
    std::int64_t db = 0;
    Bytes record;
};

struct Transaction {
    std::string label;
    std::vector<Change> changes;
    std::uint64_t bytes = 0;
    bool stale = false;  // its changes were dropped with the store they were made in
};

struct Stream {
    std::int64_t blob = 0;
    bool writing = false;
    std::uint64_t position = 0;  // reading: bytes handed out so far
    std::int64_t chunk = 0;      // reading: the piece and offset the next read starts at
    std::uint64_t chunkOffset = 0;
};

struct SqlResult {
    std::vector<std::string> columns;
    std::vector<std::string> rows;  // one line each, values joined by tabs
    std::int64_t changes = 0;
    std::string error;              // set when the statement failed
    bool truncated = false;
    std::size_t bytes = 0;          // the text of the column names and the rows kept
};

struct Cursor {
    std::shared_ptr<const SqlResult> result;
    std::size_t position = 0;  // the row the next fetch starts at
    std::size_t page = 1;
};

struct Bookmark {
    std::int32_t cursor = 0;
    std::size_t position = 0;
};

struct Session {
    std::int32_t id = 0;
    std::uint8_t address[16] = {};

    bool loggedIn = false;
    bool admin = false;
    std::string account;
    std::string application;  // login3
    std::string group;        // login4

    std::map<std::int32_t, std::int64_t> databases;  // number -> database id
    std::map<std::int64_t, Bytes> positions;         // database id -> key of the current record
    std::map<std::int32_t, std::int64_t> areas;      // number -> blob area id (13: "default")
    std::optional<Transaction> transaction;
    std::map<std::int64_t, Stream> streams;          // by blob number

    std::shared_ptr<const SqlResult> sql;
    std::map<std::int32_t, Cursor> cursors;
    std::int32_t nextCursor = 1;
    std::map<std::int32_t, Bookmark> bookmarks;
    std::int32_t nextBookmark = 1;

    std::set<std::string> packages;
    std::int32_t relationGroup = 0;
    Bytes code;
    std::string openMode;

    std::uint64_t requests = 0;
    std::uint64_t generation = 0;  // the store generation its numbers were made in
};

}  // namespace zrs
