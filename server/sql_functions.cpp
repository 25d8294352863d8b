// SQLite's LIKE, GLOB, instr, replace and the two-argument trims, with the
// results SQLite's own give, written so that one call cannot outlast the
// client statement's time budget: SQLite's own versions compare patterns by
// trial at every position, so that one call over a long text can run for
// minutes inside a single step of its statement, where neither the progress
// handler nor sqlite3_interrupt reaches it. These search in linear time
// (memmem) where they can, and otherwise look at the budget as they go.
#include "sql_functions.h"

#include <string.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "store.h"

namespace zrs {
namespace {

// How many steps a function takes between two looks at the clock.
constexpr std::uint32_t kStepsBetweenChecks = 1u << 16;

class Budget {
public:
    // False once the client statement's budget is spent; the function then
    // fails with the budget's message.
    bool Step() { return (++steps_ % kStepsBetweenChecks) != 0 || !ClientBudgetSpent(); }

private:
    std::uint32_t steps_ = 0;
};

void BudgetError(sqlite3_context* ctx) { sqlite3_result_error(ctx, ClientBudgetMessage().c_str(), -1); }

// One character of UTF-8 text as SQLite reads it: a lead byte takes the
// continuation bytes after it; bad sequences read as U+FFFD.
std::uint32_t ReadUtf8(const unsigned char*& p, const unsigned char* end) {
    std::uint32_t c = *p++;
    if (c >= 0xc0) {
        c = c < 0xe0 ? c & 0x1f : c < 0xf0 ? c & 0x0f : c < 0xf8 ? c & 0x07 : c < 0xfc ? c & 0x03 : c & 0x01;
        while (p < end && (*p & 0xc0) == 0x80) c = (c << 6) + (0x3f & *p++);
        if (c < 0x80 || (c & 0xfffff800) == 0xd800 || (c & 0xfffffffe) == 0xfffe) c = 0xfffd;
    }
    return c;
}

std::uint32_t FoldAscii(std::uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// One element of a LIKE or GLOB pattern.
struct Token {
    enum Kind { kChar, kAny, kStar, kClass } kind = kChar;
    std::uint32_t c = 0;
    bool invert = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // a GLOB class

    bool Matches(std::uint32_t x) const {
        switch (kind) {
            case kAny: return true;
            case kChar: return x == c;
            case kClass: {
                bool seen = false;
                for (const auto& [lo, hi] : ranges) seen = seen || (x >= lo && x <= hi);
                return seen != invert;
            }
            default: return false;
        }
    }
};

// A LIKE pattern (letters folded to lower case, as the text is), with an
// optional escape character; false when it can match nothing (an escape at
// its end).
bool ParseLike(const unsigned char* p, const unsigned char* end, bool escaped, std::uint32_t escape,
               std::vector<Token>& out) {
    while (p < end) {
        std::uint32_t c = ReadUtf8(p, end);
        Token t;
        if (escaped && c == escape) {
            if (p >= end) return false;
            t.c = FoldAscii(ReadUtf8(p, end));
        } else if (c == '%') {
            t.kind = Token::kStar;
        } else if (c == '_') {
            t.kind = Token::kAny;
        } else {
            t.c = FoldAscii(c);
        }
        if (t.kind == Token::kStar && !out.empty() && out.back().kind == Token::kStar) continue;
        out.push_back(std::move(t));
    }
    return true;
}

// A GLOB pattern: * ? and [...] classes (^ inverts, a-z ranges, a ] first
// is itself); false when a class is not closed, which matches nothing.
bool ParseGlob(const unsigned char* p, const unsigned char* end, std::vector<Token>& out) {
    while (p < end) {
        std::uint32_t c = ReadUtf8(p, end);
        Token t;
        if (c == '*') {
            t.kind = Token::kStar;
        } else if (c == '?') {
            t.kind = Token::kAny;
        } else if (c == '[') {
            t.kind = Token::kClass;
            if (p >= end) return false;
            c = ReadUtf8(p, end);
            if (c == '^') {
                t.invert = true;
                if (p >= end) return false;
                c = ReadUtf8(p, end);
            }
            if (c == ']') {
                t.ranges.emplace_back(c, c);
                if (p >= end) return false;
                c = ReadUtf8(p, end);
            }
            std::uint32_t prior = 0;
            while (c != ']') {
                if (c == '-' && p < end && *p != ']' && prior > 0) {
                    const std::uint32_t to = ReadUtf8(p, end);
                    t.ranges.emplace_back(prior, to);
                    prior = 0;
                } else {
                    t.ranges.emplace_back(c, c);
                    prior = c;
                }
                if (p >= end) return false;
                c = ReadUtf8(p, end);
            }
        } else {
            t.c = c;
        }
        if (t.kind == Token::kStar && !out.empty() && out.back().kind == Token::kStar) continue;
        out.push_back(std::move(t));
    }
    return true;
}

// Whether the whole text matches: the classic walk that, on a mismatch,
// goes back to just after the last star only, so it never takes more than
// (text length) x (pattern length) steps. 1 match, 0 none, -1 out of budget.
int MatchTokens(const std::vector<Token>& pattern, const unsigned char* s, const unsigned char* end, bool fold) {
    Budget budget;
    std::size_t pi = 0, starAt = SIZE_MAX;
    const unsigned char* starText = nullptr;
    while (s < end) {
        if (!budget.Step()) return -1;
        if (pi < pattern.size() && pattern[pi].kind == Token::kStar) {
            starAt = ++pi;
            starText = s;
            continue;
        }
        const unsigned char* next = s;
        std::uint32_t c = ReadUtf8(next, end);
        if (fold) c = FoldAscii(c);
        if (pi < pattern.size() && pattern[pi].Matches(c)) {
            ++pi;
            s = next;
            continue;
        }
        if (starAt == SIZE_MAX) return 0;
        pi = starAt;
        ReadUtf8(starText, end);
        s = starText;
    }
    while (pi < pattern.size() && pattern[pi].kind == Token::kStar) ++pi;
    return pi == pattern.size() ? 1 : 0;
}

// like(pattern, text[, escape]) and glob(pattern, text): user data non-null
// for LIKE.
void PatternFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    const bool like = sqlite3_user_data(ctx) != nullptr;
    if (sqlite3_value_type(argv[0]) == SQLITE_BLOB || sqlite3_value_type(argv[1]) == SQLITE_BLOB) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    sqlite3* db = sqlite3_context_db_handle(ctx);
    if (sqlite3_value_bytes(argv[0]) > sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
        sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
        return;
    }
    bool escaped = false;
    std::uint32_t escape = 0;
    if (argc == 3) {
        const unsigned char* e = sqlite3_value_text(argv[2]);
        if (!e) return;
        const unsigned char* eEnd = e + sqlite3_value_bytes(argv[2]);
        const unsigned char* at = e;
        if (at < eEnd) escape = ReadUtf8(at, eEnd);
        if (e == eEnd || at != eEnd) {
            sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
            return;
        }
        escaped = true;
    }
    const unsigned char* pattern = sqlite3_value_text(argv[0]);
    const unsigned char* text = sqlite3_value_text(argv[1]);
    if (!pattern || !text) return;
    const unsigned char* patternEnd = pattern + sqlite3_value_bytes(argv[0]);
    const unsigned char* textEnd = text + sqlite3_value_bytes(argv[1]);
    std::vector<Token> tokens;
    const bool usable =
        like ? ParseLike(pattern, patternEnd, escaped, escape, tokens) : ParseGlob(pattern, patternEnd, tokens);
    if (!usable) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    const int m = MatchTokens(tokens, text, textEnd, like);
    if (m < 0) return BudgetError(ctx);
    sqlite3_result_int(ctx, m);
}

bool Continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// instr(haystack, needle): the 1-based position of the first occurrence, in
// characters (bytes when both are blobs), 0 for none.
void InstrFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const int typeHaystack = sqlite3_value_type(argv[0]);
    const int typeNeedle = sqlite3_value_type(argv[1]);
    if (typeHaystack == SQLITE_NULL || typeNeedle == SQLITE_NULL) return;
    const bool text = !(typeHaystack == SQLITE_BLOB && typeNeedle == SQLITE_BLOB);
    const void* h = text ? static_cast<const void*>(sqlite3_value_text(argv[0])) : sqlite3_value_blob(argv[0]);
    const std::size_t nh = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
    const void* n = text ? static_cast<const void*>(sqlite3_value_text(argv[1])) : sqlite3_value_blob(argv[1]);
    const std::size_t nn = static_cast<std::size_t>(sqlite3_value_bytes(argv[1]));
    if (nn == 0) {
        sqlite3_result_int(ctx, 1);
        return;
    }
    if (!n || (nh && !h)) return sqlite3_result_error_nomem(ctx);
    const auto* hay = static_cast<const unsigned char*>(h);
    std::size_t from = 0;
    for (;;) {
        const void* found = from + nn <= nh ? ::memmem(hay + from, nh - from, n, nn) : nullptr;
        if (!found) {
            sqlite3_result_int(ctx, 0);
            return;
        }
        const std::size_t at = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - hay);
        // A text is searched character by character: a match must begin one.
        if (text && at > 0 && Continuation(hay[at])) {
            from = at + 1;
            continue;
        }
        std::int64_t position = 1;
        if (!text) {
            position += static_cast<std::int64_t>(at);
        } else {
            for (std::size_t i = 1; i <= at; ++i) position += Continuation(hay[i]) ? 0 : 1;
        }
        sqlite3_result_int64(ctx, position);
        return;
    }
}

// replace(text, pattern, replacement): every occurrence, left to right.
void ReplaceFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const unsigned char* s = sqlite3_value_text(argv[0]);
    if (!s) return;
    const std::size_t ns = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
    const unsigned char* pattern = sqlite3_value_text(argv[1]);
    if (!pattern) return;
    if (pattern[0] == 0) {
        sqlite3_result_value(ctx, argv[0]);
        return;
    }
    const std::size_t np = static_cast<std::size_t>(sqlite3_value_bytes(argv[1]));
    const unsigned char* rep = sqlite3_value_text(argv[2]);
    if (!rep) return;
    const std::size_t nr = static_cast<std::size_t>(sqlite3_value_bytes(argv[2]));
    const auto limit = static_cast<std::size_t>(sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1));
    std::string out;
    std::size_t at = 0;
    while (at < ns) {
        const void* found = at + np <= ns ? ::memmem(s + at, ns - at, pattern, np) : nullptr;
        const std::size_t hit = found ? static_cast<std::size_t>(static_cast<const unsigned char*>(found) - s) : ns;
        if (out.size() + (hit - at) + (found ? nr : 0) > limit) return sqlite3_result_error_toobig(ctx);
        out.append(reinterpret_cast<const char*>(s + at), hit - at);
        if (!found) break;
        out.append(reinterpret_cast<const char*>(rep), nr);
        at = hit + np;
    }
    sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// trim, ltrim, rtrim (text, characters): user data 1 trims the start, 2 the
// end, 3 both.
void TrimFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
    const unsigned char* in = sqlite3_value_text(argv[0]);
    if (!in) return;
    std::size_t n = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
    const unsigned char* set = sqlite3_value_text(argv[1]);
    if (!set) return;
    // The set's characters as SQLite splits them: a byte from 0xc0 on takes
    // the continuation bytes after it.
    std::vector<std::pair<const unsigned char*, std::size_t>> chars;
    for (const unsigned char* p = set; *p;) {
        const unsigned char* start = p;
        if (*p++ >= 0xc0) {
            while ((*p & 0xc0) == 0x80) ++p;
        }
        chars.emplace_back(start, static_cast<std::size_t>(p - start));
    }
    Budget budget;
    const auto flags = reinterpret_cast<std::intptr_t>(sqlite3_user_data(ctx));
    if (!chars.empty() && (flags & 1)) {
        while (n > 0) {
            std::size_t i = 0;
            for (; i < chars.size(); ++i) {
                if (!budget.Step()) return BudgetError(ctx);
                if (chars[i].second <= n && std::memcmp(in, chars[i].first, chars[i].second) == 0) break;
            }
            if (i == chars.size()) break;
            in += chars[i].second;
            n -= chars[i].second;
        }
    }
    if (!chars.empty() && (flags & 2)) {
        while (n > 0) {
            std::size_t i = 0;
            for (; i < chars.size(); ++i) {
                if (!budget.Step()) return BudgetError(ctx);
                const std::size_t len = chars[i].second;
                if (len <= n && std::memcmp(in + n - len, chars[i].first, len) == 0) break;
            }
            if (i == chars.size()) break;
            n -= chars[i].second;
        }
    }
    sqlite3_result_text64(ctx, reinterpret_cast<const char*>(in), n, SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

void AddBoundedFunctions(sqlite3* db) {
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    static int likeTag = 1;
    sqlite3_create_function(db, "like", 2, flags, &likeTag, PatternFunction, nullptr, nullptr);
    sqlite3_create_function(db, "like", 3, flags, &likeTag, PatternFunction, nullptr, nullptr);
    sqlite3_create_function(db, "glob", 2, flags, nullptr, PatternFunction, nullptr, nullptr);
    sqlite3_create_function(db, "instr", 2, flags, nullptr, InstrFunction, nullptr, nullptr);
    sqlite3_create_function(db, "replace", 3, flags, nullptr, ReplaceFunction, nullptr, nullptr);
    sqlite3_create_function(db, "ltrim", 2, flags, reinterpret_cast<void*>(std::intptr_t{1}), TrimFunction, nullptr,
                            nullptr);
    sqlite3_create_function(db, "rtrim", 2, flags, reinterpret_cast<void*>(std::intptr_t{2}), TrimFunction, nullptr,
                            nullptr);
    sqlite3_create_function(db, "trim", 2, flags, reinterpret_cast<void*>(std::intptr_t{3}), TrimFunction, nullptr,
                            nullptr);
}

}  // namespace zrs
