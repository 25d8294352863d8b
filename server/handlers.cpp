// The opcode table, and helpers every area uses.
#include "handlers.h"

#include <unistd.h>

#include <algorithm>
#include <unordered_map>

namespace zrs {

// --- Payload ------------------------------------------------------------------------

Payload::~Payload() {
    if (fd_ >= 0) ::close(fd_);
}

// The descriptor has one owner. Setting the source to -1 keeps its destructor from closing the
// descriptor this object now holds.
Payload::Payload(Payload&& o) noexcept : bytes_(std::move(o.bytes_)), fd_(o.fd_), size_(o.size_) {
    o.fd_ = -1;
    o.size_ = 0;
}

Payload& Payload::operator=(Payload&& o) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        bytes_ = std::move(o.bytes_);
        fd_ = o.fd_;
        size_ = o.size_;
        o.fd_ = -1;
        o.size_ = 0;
    }
    return *this;
}

Payload Payload::InMemory(Bytes bytes) {
    Payload p;
    // The size is read before the move below, which may leave `bytes` empty.
    p.size_ = bytes.size();
    p.bytes_ = std::move(bytes);
    return p;
}

// Takes ownership of fd: the destructor closes it.
Payload Payload::Spooled(int fd, std::uint64_t size) {
    Payload p;
    p.fd_ = fd;
    p.size_ = size;
    return p;
}

bool Payload::ReadAt(std::uint64_t at, void* into, std::size_t n) const {
    if (at + n > size_) return false;
    if (fd_ < 0) {
        std::memcpy(into, bytes_.data() + at, n);
        return true;
    }
    auto* p = static_cast<std::uint8_t*>(into);
    // pread may return fewer bytes than asked, so the loop goes on until n is 0. A file shorter
    // than size_ ends in a 0 return and false, with `into` perhaps partly filled.
    while (n > 0) {
        const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(at));
        if (got <= 0) return false;
        p += got;
        at += static_cast<std::uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// --- The table ------------------------------------------------------------------------

const Operation* FindOperation(std::int32_t opcode) {
    // Built once, on the first call, even when several workers arrive together. The table never
    // changes afterwards, so the pointers handed out stay valid.
    static const std::unordered_map<std::int32_t, Operation> table = [] {
        std::vector<Operation> all;
        UserHandlers(all);
        RecordHandlers(all);
        BlobHandlers(all);
        AdminHandlers(all);
        std::unordered_map<std::int32_t, Operation> t;
        // emplace keeps the first entry if two areas list the same opcode.
        for (const Operation& op : all) t.emplace(op.opcode, op);
        return t;
    }();
    auto it = table.find(opcode);
    return it == table.end() ? nullptr : &it->second;
}

void EndSession(Context& ctx) {
    EndStreams(ctx);
    ctx.registry.UnlockAll(ctx.session.id);
    ctx.session.transaction.reset();
}

void ForgetStore(Context& ctx) {
    Session& s = ctx.session;
    s.generation = ctx.registry.Generation();
    FollowAccount(ctx);
    ForgetStreams(ctx);
    s.databases.clear();
    s.positions.clear();
    s.areas.clear();
    s.relationGroup = 0;
    // The transaction object stays, emptied and marked stale, instead of being reset as in
    // EndSession.
    if (s.transaction) {
        s.transaction->changes.clear();
        s.transaction->bytes = 0;
        s.transaction->stale = true;
    }
}

// --- Helpers ----------------------------------------------------------------------------

bool SplitTexts(const Payload& payload, std::size_t count, std::vector<std::string>& out) {
    out.clear();
    const Bytes& p = payload.InMemoryBytes();
    if (payload.IsSpooled()) return false;
    auto at = p.begin();
    // With a count of 2, the bytes a, b, NUL, NUL give "ab" and an empty text.
    while (out.size() < count) {
        const auto end = std::find(at, p.end(), std::uint8_t{0});
        if (end == p.end()) return false;
        out.emplace_back(at, end);
        at = end + 1;
    }
    // Bytes left after the last text make the payload invalid too.
    return at == p.end();
}

bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength) return false;
    // Allows 0x21 to 0x7e, so a space is refused.
    return std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::string GetParam(Store& store, const std::string& name) {
    Stmt s = store.Prepare("SELECT value FROM zr_params WHERE name=?");
    s.Bind(1, name);
    return s.Step() == SQLITE_ROW ? s.Text(0) : std::string();
}

std::int32_t MaxUsers(Store& store) {
    const std::string value = GetParam(store, "maxusers");
    return value.empty() ? kDefaultMaxUsers : static_cast<std::int32_t>(std::stol(value));
}

Bytes TextBlock(const std::string& text) {
    Bytes out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

}  // namespace zrs
