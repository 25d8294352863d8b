// Connection, login and user operations: handshake, version, goodbye, the two
// logins, status records, the client list, KillUser, server time, service
// names, open mode and code.
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "accounts.h"
#include "handlers.h"

namespace zrs {
namespace {

using zr::wire::Opcode;

constexpr std::int32_t Op(Opcode o) { return static_cast<std::int32_t>(o); }

// The largest code block SetCode keeps.
constexpr std::size_t kMaxCode = 256;

const char* const kServices[] = {"records", "blobs", "streams", "transactions", "sql", "packages", "admin"};

void Handshake(Context&, const Request&, Reply&) {
    // The worker puts the connection id and the peer's address in every reply.
}

void Version(Context&, const Request&, Reply& r) {
    zr::wire::VersionReply v{};
    v.word = 0;
    v.version = VersionRecord{ZR_SERVER_VERSION_MAJOR, ZR_SERVER_VERSION_MINOR, ZR_SERVER_VERSION_PATCH,
                              ZR_SERVER_VERSION_TWEAK};
    PutBytes(r.payload, &v, sizeof v);
}

void Goodbye(Context&, const Request&, Reply& r) { r.closeAfter = true; }

// A password lives in one place while it is checked and is wiped after.
struct Secret {
    std::string text;
    ~Secret() { sodium_memzero(text.data(), text.size()); }
};

void Logout(Context& ctx) {
    Session& s = ctx.session;
    if (s.loggedIn) ctx.registry.SetLogin(s.id, std::string(), false, ServerLoginFailed, 0);
    s.loggedIn = false;
    s.admin = false;
    s.account.clear();
}

// The check runs away from the worker: an Argon2id verification takes tens of
// milliseconds, which the connection's neighbours should not wait for.
void Login(Context& ctx, const std::string& user, std::string password, const std::string& application,
           const std::string& group, Reply& r) {
    auto secret = std::make_shared<Secret>();
    secret->text.swap(password);
    std::optional<Account> account;
    if (ValidAccountName(user)) account = FindAccount(ctx.store, user);
    const std::string hash = account ? account->hash : DecoyHash();
    r.offload = [secret, hash]() -> std::int32_t {
        const bool ok = VerifyPassword(hash, secret->text);
        sodium_memzero(secret->text.data(), secret->text.size());
        return ok ? 1 : 0;
    };
    r.finish = [account, application, group](Context& ctx, std::int32_t ok, Reply& reply) {
        Logout(ctx);
        if (!ok || !account) {
            reply.status = ServerLoginFailed;
            return;
        }
        if (!ctx.registry.SetLogin(ctx.session.id, account->name, account->admin, 0, MaxUsers(ctx.store))) {
            reply.status = ServerDenied;
            return;
        }
        Session& s = ctx.session;
        s.loggedIn = true;
        s.admin = account->admin;
        s.account = account->name;
        s.application = application;
        s.group = group;
        reply.status = 0;
    };
}

void StringLogin(Context& ctx, const Request& q, Reply& r) {
    std::vector<std::string> texts;
    if (!SplitTexts(q.payload, 4, texts)) return Refuse(r, ServerMalformed);
    // User, application, password, group: the password is the third text,
    // the one a client never publishes in its status record.
    Login(ctx, texts[0], std::move(texts[2]), texts[1], texts[3], r);
    sodium_memzero(texts[2].data(), texts[2].size());
}

// A text field of the block, or false when it has no terminator.
bool BlockText(const char (&field)[32], std::string& out) {
    const void* end = std::memchr(field, 0, sizeof field);
    if (!end) return false;
    out.assign(field, static_cast<const char*>(end));
    return true;
}

void BlockLogin(Context& ctx, const Request& q, Reply& r) {
    if (q.payload.Size() != sizeof(UserParams)) return Refuse(r, ServerMalformed);
    UserParams block;
    std::memcpy(&block, q.payload.Data(), sizeof block);
    std::string user, password, application, group, openMode;
    // login3 holds the password: of the four texts, it is the one that no
    // status record carries.
    const bool ok = BlockText(block.login1, user) && BlockText(block.login2, application) &&
                    BlockText(block.login3, password) && BlockText(block.login4, group);
    openMode.assign(block.openMode, strnlen(block.openMode, sizeof block.openMode));
    sodium_memzero(&block, sizeof block);
    if (!ok) {
        sodium_memzero(password.data(), password.size());
        r.status = ServerMalformed;
        return;
    }
    ctx.session.openMode = openMode;
    Login(ctx, user, std::move(password), application, group, r);
}

void SetUserInfo(Context& ctx, const Request& q, Reply& r) {
    if (q.payload.Size() != sizeof(StatusRecord)) return Refuse(r, ServerMalformed);
    StatusRecord record;
    std::memcpy(&record, q.payload.Data(), sizeof record);
    ctx.registry.Publish(ctx.session.id, record);
}

void GetUserInfo(Context& ctx, const Request&, Reply& r) {
    const StatusRecord record = ctx.registry.RecordOf(ctx.session.id);
    PutBytes(r.payload, &record, sizeof record);
}

void GetMaxuser(Context& ctx, const Request&, Reply& r) { r.status = MaxUsers(ctx.store); }

void GetServerTime(Context&, const Request&, Reply& r) { r.param3 = static_cast<std::int32_t>(NowSeconds()); }

void SetCode(Context& ctx, const Request& q, Reply& r) {
    if (q.payload.Size() > kMaxCode) return Refuse(r, ServerTooLarge);
    ctx.session.code = q.payload.InMemoryBytes();
}

void GetServiceNames(Context&, const Request&, Reply& r) {
    for (const char* name : kServices) PutText(r.payload, name);
    r.param1 = static_cast<std::int32_t>(std::size(kServices));
}

void GetStatuses(Context& ctx, const Request&, Reply& r) {
    for (const StatusRecord& record : ctx.registry.Records()) PutBytes(r.payload, &record, sizeof record);
}

// How long KillUser waits for its victim to close: its worker may be in the
// middle of a long request (a client statement, a store busy with others).
constexpr int kKillWaitMs = 60000;

void KillUser(Context& ctx, const Request& q, Reply& r) {
    // The id travels as four payload bytes behind a dataLength word of 0.
    if (q.payload.Size() != 4) return Refuse(r, ServerMalformed);
    const std::int32_t target = GetI32(q.payload.Data());
    if (target == ctx.session.id) {
        r.closeAfter = true;
        return;
    }
    r.status = ctx.registry.Kill(target, ctx.session.account, ctx.session.admin);
    if (r.status != 0) return;
    // The answer waits until the victim's worker has closed it, so that its
    // locks are gone when the caller hears 0; the waiting is done away from
    // this worker, which may be the victim's.
    Registry& registry = ctx.registry;
    r.offload = [&registry, target] { return registry.WaitClosed(target, kKillWaitMs) ? 0 : ServerStoreError; };
    r.finish = [](Context&, std::int32_t result, Reply& reply) { reply.status = result; };
}

void SetOpenMode(Context& ctx, const Request& q, Reply& r) {
    if (q.payload.Size() != sizeof(zr::wire::OpenModeRequest)) return Refuse(r, ServerMalformed);
    zr::wire::OpenModeRequest mode;
    std::memcpy(&mode, q.payload.Data(), sizeof mode);
    ctx.session.openMode.assign(mode.openMode, strnlen(mode.openMode, sizeof mode.openMode));
}

}  // namespace

void UserHandlers(std::vector<Operation>& out) {
    out.push_back({Op(Opcode::Handshake), Handshake, true, false});
    out.push_back({Op(Opcode::Version), Version, true, false});
    out.push_back({Op(Opcode::Goodbye), Goodbye, true, false});
    out.push_back({Op(Opcode::StringLogin), StringLogin, true, false});
    out.push_back({Op(Opcode::BlockLogin), BlockLogin, true, false});
    out.push_back({Op(Opcode::SetUserInfo), SetUserInfo, true, false});
    out.push_back({Op(Opcode::GetUserInfo), GetUserInfo, false, false});
    out.push_back({Op(Opcode::GetMaxuser), GetMaxuser, false, false});
    // The clock tells nothing of the store: it answers before a login, so that
    // a client can measure its round trips without an account.
    out.push_back({Op(Opcode::GetServerTime), GetServerTime, true, false});
    out.push_back({Op(Opcode::SetCode), SetCode, false, false});
    out.push_back({Op(Opcode::GetServiceNames), GetServiceNames, false, false});
    out.push_back({Op(Opcode::GetStatuses), GetStatuses, false, false});
    out.push_back({Op(Opcode::KillUser), KillUser, false, false});
    out.push_back({Op(Opcode::SetOpenMode), SetOpenMode, false, false});
}

}  // namespace zrs
