/*
 * Turns passwords into libsodium hash strings and keeps them as rows of zr_accounts. InitCrypto
 * has to succeed before anything is hashed. A string from HashPassword goes in through AddAccount,
 * comes back through FindAccount and is checked by VerifyPassword. AddAccount validates neither
 * name nor hash, so callers must do that first, including rejecting the empty hash of a failed
 * HashPassword.
 */
#include "accounts.h"

#include <sodium.h>

#include <cctype>

#include "zurireziz.h"

namespace zrs {

bool ValidAccountName(const std::string& name) {
    if (name.empty() || name.size() > 31) return false;
    // Unsigned, because std::isalnum is undefined for negative values, which a plain char above
    // 127 can be.
    for (unsigned char c : name) {
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-' && c != '@') return false;
    }
    return true;
}

bool ValidPassword(const std::string& password) {
    return !password.empty() && password.size() <= 255 && password.find('\0') == std::string::npos;
}

// sodium_init returns 1 when already initialised, so repeated calls also succeed.
bool InitCrypto() { return sodium_init() >= 0; }

namespace {
// Shared by all hashing without a lock, so set it before other threads hash.
HashCost hashCost{crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}  // namespace

void SetHashCost(HashCost cost) { hashCost = cost; }

std::string HashPassword(const std::string& password) {
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), hashCost.passes, hashCost.memory) != 0) {
        return {};
    }
    return out;
}

bool VerifyPassword(const std::string& hash, const std::string& password) {
    // Salt and cost are read from the hash string itself, so changing hashCost leaves existing
    // hashes verifiable.
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

const std::string& DecoyHash() {
    // Built once, on the first call, which pays for a full hash; its cost stays that of hashCost
    // at that moment.
    static const std::string decoy = [] {
        unsigned char random[32];
        randombytes_buf(random, sizeof random);
        return HashPassword(std::string(reinterpret_cast<char*>(random), sizeof random));
    }();
    return decoy;
}

std::optional<Account> FindAccount(Store& store, const std::string& name) {
    Stmt s = store.Prepare("SELECT name, hash, admin, created FROM zr_accounts WHERE name=?");
    s.Bind(1, name);
    if (s.Step() != SQLITE_ROW) return std::nullopt;
    return Account{s.Text(0), s.Text(1), s.Int(2) != 0, s.Int(3)};
}

std::int32_t AddAccount(Store& store, const std::string& name, const std::string& hash, bool admin) {
    Stmt s = store.Prepare("INSERT INTO zr_accounts(name, hash, admin, created) VALUES(?, ?, ?, ?)");
    s.Bind(1, name).Bind(2, hash).Bind(3, admin ? 1 : 0).Bind(4, NowSeconds());
    return StatusOf(s.Step());
}

std::int32_t RemoveAccount(Store& store, const std::string& name) {
    Stmt s = store.Prepare("DELETE FROM zr_accounts WHERE name=?");
    s.Bind(1, name);
    const int rc = s.Step();
    if (rc != SQLITE_DONE) return StatusOf(rc);
    // A DELETE that matches no row still ends in SQLITE_DONE; only the change count reveals the
    // missing name.
    return store.Changes() == 0 ? ServerNotFound : 0;
}

std::vector<Account> ListAccounts(Store& store) {
    std::vector<Account> out;
    // The hash is not selected, so it stays empty in the results and admin is column 1 here, not 2
    // as in FindAccount.
    Stmt s = store.Prepare("SELECT name, admin, created FROM zr_accounts ORDER BY name");
    while (s.Step() == SQLITE_ROW) out.push_back(Account{s.Text(0), {}, s.Int(1) != 0, s.Int(2)});
    return out;
}

}  // namespace zrs
