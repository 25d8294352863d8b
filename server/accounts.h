// Accounts: names with salted Argon2id password hashes (libsodium's
// crypto_pwhash_str) in the store. A password is only ever held in memory
// while it is hashed or checked; it is not stored, logged or traced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common.h"
#include "store.h"

namespace zrs {

struct Account {
    std::string name;
    std::string hash;
    bool admin = false;
    std::int64_t created = 0;
};

// 1 to 31 characters of letters, digits and . _ - @ (a name must fit the
// 32-byte user field of the block login).
bool ValidAccountName(const std::string& name);
// 1 to 255 bytes, no NUL.
bool ValidPassword(const std::string& password);

// Starts libsodium; false when it cannot.
bool InitCrypto();
// The hash string to store; empty when hashing failed (out of memory).
std::string HashPassword(const std::string& password);
// The work a new hash costs: Argon2id's passes and memory. The server keeps
// libsodium's interactive level; the fuzz target lowers it, before any hash
// is made, so that its logins take microseconds. A check costs what its hash
// was made with.
struct HashCost {
    unsigned long long passes;
    std::size_t memory;
};
void SetHashCost(HashCost cost);
bool VerifyPassword(const std::string& hash, const std::string& password);
// A hash no password matches, checked for unknown names so that a wrong name
// takes as long as a wrong password.
const std::string& DecoyHash();

std::optional<Account> FindAccount(Store& store, const std::string& name);
// 0, ServerExists, or ServerStoreError.
std::int32_t AddAccount(Store& store, const std::string& name, const std::string& hash, bool admin);
// 0, ServerNotFound, or ServerStoreError.
std::int32_t RemoveAccount(Store& store, const std::string& name);
std::vector<Account> ListAccounts(Store& store);

}  // namespace zrs
