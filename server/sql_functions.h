// SQL functions the server puts in place of SQLite's own, with the same
// results, so that no single call of them outlasts a client statement's
// budget (see sql_functions.cpp).
#pragma once

#include <sqlite3.h>

namespace zrs {

// like (2 and 3 arguments), glob, instr, replace, and trim, ltrim and rtrim
// with a set of characters.
void AddBoundedFunctions(sqlite3* db);

}  // namespace zrs
