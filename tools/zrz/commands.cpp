// The commands that talk to the server.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "terminal.h"
#include "zurireziz.h"

namespace zrz {

namespace {

// The blob area every connection has.
constexpr std::int32_t kBlobArea = 13;
// 1,048,576 bytes: the buffer BlobPut fills and the most it sends in one message.
constexpr std::size_t kPieceSize = 1u << 20;
// The rows the server keeps of one result when not told fewer.
constexpr std::int64_t kServerRows = 10000;

// A NUL-terminated text within the first size bytes of a block.
std::string TextOf(const void* block, std::size_t size) {
    // strnlen keeps the search inside the block, so a field filled to its last byte, with no
    // terminator, is read whole and not past its end.
    const char* text = static_cast<const char*>(block);
    return std::string(text, strnlen(text, size));
}

// Takes the array by reference, which keeps its size: sizeof gives 32 here, where a plain pointer
// parameter would give the size of a pointer.
std::string Field(const char (&field)[32]) { return TextOf(field, sizeof field); }

// Frees a block the library handed out when it goes out of scope.
struct Block {
    // The library fills this through its address. A copy of the struct would hold the same pointer
    // and free it a second time, so declare a Block where it is used and do not copy or return it.
    void* pointer = nullptr;
    ~Block() {
        if (pointer) FreePtr(pointer);
    }
    // The text for a block that ends in a NUL. A call that handed out nothing gives an empty text
    // and not a null pointer.
    const char* text() const { return pointer ? static_cast<const char*>(pointer) : ""; }
};

std::string UtcText(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts = {};
#ifdef _WIN32
    // The two platforms' functions do the same work but take their arguments in opposite order.
    gmtime_s(&parts, &time);
#else
    gmtime_r(&time, &parts);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Keeps empty parts, which the SQL code needs for its empty columns: "a,,b" split on a comma gives
// "a", "" and "b", and an empty text gives one empty part. The result therefore has at least one
// element.
std::vector<std::string> SplitOn(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(separator, from);
        // When no separator is left, at is npos and the length becomes larger than the text;
        // substr cuts it to the rest.
        parts.push_back(text.substr(from, at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

// The bytes a whole file or standard input ("-") holds.
std::string ReadAll(const std::string& path) {
    std::FILE* file = path == "-" ? stdin : OpenFile(path, "rb");
    if (!file) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    if (file == stdin) BinaryMode(stdin);
    std::string bytes;
    char piece[65536];
    for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, file)) > 0;) bytes.append(piece, n);
    // fread gives 0 both at the end and on an error, so the error flag decides, and it has to be
    // read before the file is closed. Standard input is left open, as it is not this function's to
    // close.
    const bool failed = std::ferror(file) != 0;
    if (file != stdin) std::fclose(file);
    if (failed) throw std::runtime_error("cannot read " + path);
    return bytes;
}

StatusRecord OwnRecord(const Session& session) {
    StatusRecord record = {};
    Check(GetUserInfo(session.handle(), &record), "ask who this is");
    return record;
}

}  // namespace

// Reads a decimal number that must fill the whole word and fit 32 bits. "12x" fails because
// strtoll stops at the x, 3000000000 because it is above INT32_MAX, and a longer number still
// because strtoll sets errno, which is why errno is cleared first.
std::int32_t Integer(const std::string& text, const char* what) {
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end || errno || value < INT32_MIN || value > INT32_MAX) {
        throw UsageError(std::string(what) + " must be a whole number: " + text);
    }
    return static_cast<std::int32_t>(value);
}

std::string LibraryVersion() {
    // The library reads its version once it has a handle.
    std::int32_t handle = -1;
    Check(CreateDbHandler(&handle), "create a handle");
    std::int32_t available = 0;
    VersionRecord version = {};
    const std::int32_t read = GetVelaVersion(&available, sizeof version, &version);
    // Freed before the result is checked, because Check throws on a failure and the handle would
    // otherwise stay allocated.
    FreeDbHandler(handle);
    Check(read, "read the library's version");
    char text[64];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", version.major, version.minor, version.build, version.revision);
    return text;
}

// --- Server facts ---------------------------------------------------------------------

void Version(Context& ctx, const Args& args, Result& result) {
    args.AtMost(0);
    result.Field("library", Text(LibraryVersion()));
    ctx.Connected();  // connecting checks the server's version
    result.Field("server", Text(ctx.options.server));
    // A constant, not something worked out here: this line is reached only when Connected has
    // returned without an exception.
    result.Field("compatible", Boolean(true));
}

void Ping(Context& ctx, const Args& args, Result& result) {
    args.AtMost(1);
    const std::int32_t count = args.words.size() > 0 ? Integer(args.words[0], "COUNT") : 10;
    if (count < 1) throw UsageError("ping: COUNT must be at least 1");
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // Must be read before LoggedIn, which creates the session. In a script whose earlier command
    // has already connected there is no connecting to time, and connect_ms is null.
    const bool fresh = !ctx.session;
    Session& session = ctx.LoggedIn();
    // Covers connecting and logging in together. It is taken before the loop, so the round trips
    // are not part of it.
    const double connectMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::vector<double> times;
    for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t now = 0;
        const auto before = Clock::now();
        Check(GetServerTime(session.handle(), &now), "ask the server's time");
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times) sum += t;
    // Takes the value at the rank rounded down. For 10 round trips, 0.5 * 9 = 4.5 gives index 4
    // and 0.99 * 9 = 8.91 gives index 8, so p99 can be below max. The vector must be sorted and
    // not empty; COUNT being at least 1 sees to the latter.
    auto at = [&](double share) { return times[static_cast<std::size_t>(share * (times.size() - 1))]; };
    result.Field("server", Text(ctx.options.server));
    result.Field("connect_ms", fresh ? Decimal(connectMs, 2) : Null());
    result.Field("round_trips", Number(count));
    result.Field("min_us", Decimal(times.front(), 1));
    result.Field("median_us", Decimal(at(0.5), 1));
    result.Field("mean_us", Decimal(sum / times.size(), 1));
    result.Field("p99_us", Decimal(at(0.99), 1));
    result.Field("max_us", Decimal(times.back(), 1));
}

void Time(Context& ctx, const Args& args, Result& result) {
    args.AtMost(0);
    Session& session = ctx.LoggedIn();
    std::int32_t now = 0;
    Check(GetServerTime(session.handle(), &now), "ask the server's time");
    result.Field("server_time", Text(UtcText(now)));
    result.Field("seconds", Number(now));
    // Server minus local time, so a positive number means the server's clock is ahead. Both are
    // whole seconds, and the subtraction is done in 64 bits so that it cannot overflow.
    result.Field("offset_s", Number(static_cast<std::int64_t>(now) - static_cast<std::int64_t>(std::time(nullptr))));
}

void WhoAmI(Context& ctx, const Args& args, Result& result) {
    args.AtMost(0);
    const StatusRecord record = OwnRecord(ctx.LoggedIn());
    result.Field("user", TextOrBytes(Field(record.login1)));
    result.Field("application", TextOrBytes(Field(record.login2)));
    result.Field("group", TextOrBytes(Field(record.login4)));
    result.Field("connection", Number(record.connectionId));
    result.Field("client", Number(record.clientId));
    result.Field("program", TextOrBytes(TextOf(record.programName, sizeof record.programName)));
}

void Clients(Context& ctx, const Args& args, Result& result) {
    args.AtMost(0);
    Session& session = ctx.LoggedIn();
    // This session's own connection id, fetched first so that its row in the list can be marked as
    // self.
    const std::int32_t own = OwnRecord(session).connectionId;
    Block list;
    std::uint32_t size = 0;
    Check(GetStatuses(session.handle(), &list.pointer, &size), "list the clients");
    const auto* records = static_cast<const StatusRecord*>(list.pointer);
    result.Table({"connection", "client", "user", "application", "group", "program", "login", "self"});
    // The size is in bytes, so the number of records is the size divided by that of one record. An
    // empty list gives a table without rows.
    for (std::uint32_t i = 0; i < size / sizeof(StatusRecord); ++i) {
        const StatusRecord& r = records[i];
        result.Row({Number(r.connectionId), Number(r.clientId), TextOrBytes(Field(r.login1)),
                    TextOrBytes(Field(r.login2)), TextOrBytes(Field(r.login4)),
                    TextOrBytes(TextOf(r.programName, sizeof r.programName)), Number(r.loginStatus),
                    Boolean(r.connectionId == own)});
    }
}

void Kill(Context& ctx, const Args& args, Result& result) {
    args.AtMost(1);
    StatusRecord record = {};
    // The number is read before logging in, so a mistyped one is refused without a connection
    // being made for it. The other fields of the record stay zero.
    record.connectionId = Integer(args.At(0, "CONNECTION"), "CONNECTION");
    Session& session = ctx.LoggedIn();
    Check(KillUser(session.handle(), &record), "close connection " + args.words[0]);
    result.Field("closed", Number(record.connectionId));
}

void Services(Context& ctx, const Args& args, Result& result) {
    args.AtMost(0);
    Session& session = ctx.LoggedIn();
    Block names;
    std::uint32_t size = 0;
    std::int32_t count = 0;
    Check(GetServiceNames(session.handle(), &names.pointer, &size, &count), "list the services");
    result.Field("count", Number(count));
    result.Table({"service"});
    const char* text = static_cast<const char*>(names.pointer);
    // The names lie one behind another, each ended by a NUL. For "ab\0cd\0", 6 bytes, at goes 0,
    // 3, 6 and the loop ends. Adding 1 for the NUL moves at forward even over an empty name, which
    // gets no row. TextOf is limited to the bytes left, so a last name without its NUL is read
    // correctly too.
    for (std::uint32_t at = 0; at < size;) {
        const std::string name = TextOf(text + at, size - at);
        if (!name.empty()) result.Row({TextOrBytes(name)});
        at += static_cast<std::uint32_t>(name.size()) + 1;
    }
}

void Stats(Context& ctx, const Args& args, Result& result) {
    args.AtMost(0);
    Session& session = ctx.LoggedIn();
    // One byte more than the library's size, and zeroed, so a NUL follows the text even when it
    // fills the whole size.
    std::vector<char> buffer(EngineStatisticBufferSize + 1, '\0');
    Check(EngineStatistic(session.handle(), 0, 0, buffer.data()), "read the store's figures");
    std::istringstream lines(TextOf(buffer.data(), EngineStatisticBufferSize));
    for (std::string line; std::getline(lines, line);) {
        // Splits at whichever of the two signs comes first, so a value may itself contain either.
        // A line with neither is passed over.
        const std::size_t split = line.find_first_of("=:");
        if (split == std::string::npos) continue;
        std::string value = line.substr(split + 1);
        value.erase(0, value.find_first_not_of(' '));
        // The server's names (loggedIn, bytesIn) in the style of zrz's own keys.
        std::string name;
        // Puts an underscore before a capital and makes it small: bytesIn becomes bytes_in. A name
        // that began with a capital would begin with an underscore.
        for (char c : line.substr(0, split)) {
            if (std::isupper(static_cast<unsigned char>(c))) {
                name += '_';
                name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            } else {
                name += c;
            }
        }
        // What reads as a number is given as one, so JSON shows it without quotes; the rest stays
        // text.
        result.Field(name, SqlValue(value).kind == Value::Number ? SqlValue(value) : Text(value));
    }
}

void Param(Context& ctx, const Args& args, Result& result) {
    const std::string& verb = args.At(0, "get or set");
    // The verb is checked before LoggedIn, so a misspelt one is reported without connecting.
    if (verb != "get" && verb != "set") throw UsageError("param: get or set, not " + verb);
    const std::string& name = args.At(1, "NAME");
    Session& session = ctx.LoggedIn();
    const Hints hints = {{ServerMalformed, "a parameter's name is 1 to 63 printable ASCII characters, no space"},
                         {ServerDenied, "this parameter is read only, or only an admin account may set it"}};
    if (verb == "set") {
        args.AtMost(3);
        const std::string& value = args.At(2, "VALUE");
        Check(SetServerParam(session.handle(), name.c_str(), value.c_str()), "set " + name, hints);
        // Shows the value that was sent, not one read back from the server.
        result.Field(name, TextOrBytes(value));
    } else {
        args.AtMost(2);
        Block value;
        Check(GetServerParam(session.handle(), name.c_str(), &value.pointer), "get " + name, hints);
        // Values are texts; the block's length is not told, its terminator is.
        result.Field(name, TextOrBytes(value.text()));
    }
}

// --- SQL --------------------------------------------------------------------------------

namespace {

// The server's text of the current result: after a failure its message.
std::string ResultText(std::int32_t handle) {
    Block text;
    // A failure here gives an empty text and does not throw: RunStatement calls this while it is
    // already reporting an error, which must not be replaced by a second one.
    if (SqlGetResultText(handle, &text.pointer) != ResultOk) return "";
    return text.text();
}

std::string TrimmedEnd(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// Whether a statement is a query that can run again to read further rows:
// its first word, past comments and parentheses, is SELECT or VALUES.
bool RereadableQuery(const std::string& sql) {
    // Moves at past blanks, opening parentheses and comments. "-- all\n(select 1)" comes to
    // "select", which is made upper case and accepted. A statement that begins with any other
    // word, WITH included, is refused, as nothing here can tell whether running it twice would
    // change data.
    std::size_t at = 0;
    while (at < sql.size()) {
        if (std::isspace(static_cast<unsigned char>(sql[at])) || sql[at] == '(') {
            ++at;
        } else if (sql.compare(at, 2, "--") == 0) {
            // Stops on the newline, which the next turn skips as a blank. Without one, at becomes
            // npos, which ends the loop, and the function answers false, as it does for a block
            // comment that is not closed.
            at = sql.find('\n', at);
        } else if (sql.compare(at, 2, "/*") == 0) {
            at = sql.find("*/", at);
            if (at != std::string::npos) at += 2;
        } else {
            break;
        }
    }
    if (at >= sql.size()) return false;
    std::string word;
    while (at < sql.size() && std::isalpha(static_cast<unsigned char>(sql[at]))) {
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[at++])));
    }
    return word == "SELECT" || word == "VALUES";
}

// One statement's result as the server's text gives it: the column line, the
// rows in their line form and the count line.
struct SqlPage {
    bool hasColumns = false;
    std::string summary;  // without columns: what the statement did
    std::vector<std::string> columns;
    std::vector<std::string> rows;
    bool truncated = false;  // the server kept only the first rows
};

// Runs one statement and takes its result apart. keep is the number of rows the server is to hold
// on to, with 0 for its own limit. A failure is thrown with the server's own message if it gave
// one, and otherwise with a hint chosen by the status.
SqlPage RunStatement(Session& session, const std::string& sql, std::int32_t keep) {
    const std::int32_t h = session.handle();
    const std::int32_t ran = SqlOperation(h, sql.c_str(), keep);
    if (ran != ResultOk) {
        // The result text is fetched for these three statuses alone; other failures are reported
        // by their status.
        std::string said =
            ran == ServerSqlError || ran == ServerMalformed || ran == ServerDenied ? TrimmedEnd(ResultText(h)) : "";
        if (said.compare(0, 7, "error: ") == 0) said.erase(0, 7);
        throw Failure("sql", ran,
                      !said.empty()            ? ""
                      : ran == ServerMalformed ? "the server runs one statement at a time"
                      : ran == ServerDenied    ? "the server's own tables (zr_...), ATTACH, BEGIN, pragmas and the "
                                                 "like are refused"
                                               : "",
                      said);
    }
    Block block;
    Check(SqlGetResultText(h, &block.pointer), "fetch the result");
    // Trimming takes the tabs at the end too, but the text ends in the count line, so a last row
    // whose final columns are empty keeps them.
    const std::vector<std::string> lines = SplitOn(TrimmedEnd(block.text()), '\n');
    SqlPage page;
    // One line means no column line and no count, so the statement gave no rows to show. Its line
    // goes out without the surrounding parentheses: "(done)" would become "done".
    if (lines.size() == 1) {
        page.summary = lines[0];
        if (page.summary.size() > 2 && page.summary.front() == '(' && page.summary.back() == ')') {
            page.summary = page.summary.substr(1, page.summary.size() - 2);
        }
        return page;
    }
    // The last line counts the rows: "(N rows)" or "(N rows, more not kept)".
    const std::string& count = lines.back();
    // All lines but the first, the columns, and the last, the count. Five lines must thus end in
    // "(3 rows)". The comparison below notices a text that was cut short, since block.text() ends
    // at the first NUL: the count line is then lost or does not fit the number of lines.
    const std::size_t kept = lines.size() - 2;
    if (count != "(" + std::to_string(kept) + " rows)" &&
        count != "(" + std::to_string(kept) + " rows, more not kept)") {
        throw std::runtime_error("the server's result could not be read whole (a value holding a NUL byte?)");
    }
    page.hasColumns = true;
    page.truncated = count.find("more not kept") != std::string::npos;
    page.columns = SplitOn(lines[0], '\t');
    page.rows.assign(lines.begin() + 1, lines.end() - 1);
    return page;
}

}  // namespace

// The whole result: a result the server kept only in part is read on in
// pages when the statement is a query, and is never passed off as whole.
void Sql(Context& ctx, const Args& args, Result& result) {
    std::string statement;
    // The words are joined with one space each, so an unquoted statement works, though several
    // blanks between its words become one.
    for (const std::string& word : args.words) statement += (statement.empty() ? "" : " ") + word;
    if (statement.find_first_not_of(" \t\r\n") == std::string::npos) throw UsageError("sql: STATEMENT missing");
    Session& session = ctx.LoggedIn();
    const std::int64_t maxRows = ctx.options.maxRows;
    // With --max-rows the server keeps one row more, to tell whether there are more.
    const auto keepFor = [&](std::int64_t printed) -> std::int32_t {
        // With a limit of 5 and nothing printed the server is asked to keep 6: the sixth row is
        // not shown but proves that there are more. When that number would exceed the server's own
        // 10000, or there is no limit, 0 leaves the choice to the server, and its "more not kept"
        // tells the same.
        if (maxRows < 0 || maxRows - printed + 1 > kServerRows) return 0;
        return static_cast<std::int32_t>(maxRows - printed + 1);
    };
    SqlPage page = RunStatement(session, statement, keepFor(0));
    if (!page.hasColumns) {
        result.Field("result", Text(page.summary));
        return;
    }
    const std::size_t width = page.columns.size();
    result.Table(page.columns);
    std::int64_t printed = 0;
    bool more = false;
    for (;;) {
        for (const std::string& line : page.rows) {
            // Checked before the row is printed, so the row beyond the limit sets more and is not
            // shown.
            if (maxRows >= 0 && printed >= maxRows) {
                more = true;
                break;
            }
            std::vector<Value> row;
            for (const std::string& field : SplitOn(line, '\t')) row.push_back(SqlValue(field));
            // The table has its columns already, so a row with another number of values would
            // shift under the wrong names. It ends the command instead.
            if (row.size() != width) throw std::runtime_error("the server sent a row of another width");
            result.Row(std::move(row));
            ++printed;
        }
        if (more || !page.truncated) break;
        // The limit was reached exactly at the end of a page the server had cut. That there are
        // more rows is already known, so the query is not run again.
        if (maxRows >= 0 && printed >= maxRows) {
            more = true;
            break;
        }
        if (!RereadableQuery(statement)) {
            // The rows so far are already in the result, so in JSON the object itself has to say
            // that they are not the whole; the exception alone would not mark it.
            if (ctx.options.format == Format::Json) result.Field("complete", Boolean(false));
            throw std::runtime_error("the server kept only the first " + std::to_string(printed) +
                                     " rows of this result, and a statement that is not a query (SELECT or "
                                     "VALUES) cannot run again to read the rest: the rows shown are not all");
        }
        // The query again, from the first row not yet read.
        std::string query = TrimmedEnd(statement);
        while (!query.empty() && query.back() == ';') query = TrimmedEnd(query.substr(0, query.size() - 1));
        // After 10000 rows the offset is 10000, which starts at row 10001. A negative LIMIT sets
        // no bound in SQLite's dialect; it is there because OFFSET needs a LIMIT before it. The
        // newlines around the query matter: a query ending in a -- comment would otherwise swallow
        // the closing parenthesis. Semicolons were removed because they cannot stand inside the
        // parentheses.
        page = RunStatement(session, "SELECT * FROM (\n" + query + "\n) LIMIT -1 OFFSET " + std::to_string(printed),
                            keepFor(printed));
        // The new page must have as many columns as the first, as its rows go on in the same
        // table.
        if (!page.hasColumns || page.columns.size() != width) {
            throw std::runtime_error("the query gave another shape when read on");
        }
    }
    if (ctx.options.format == Format::Json) result.Field("complete", Boolean(!more));
    if (more) {
        std::fprintf(stderr, "zrz: sql: stopped after %lld rows (--max-rows); the result has more\n",
                     static_cast<long long>(printed));
    }
}

// --- Databases and records --------------------------------------------------------------

namespace {

// The database number a record command opens its database under.
constexpr std::int32_t kRecordSlot = 1;

const Hints kNameHints = {
    {ServerMalformed, "a database's name is 1 to 63 printable ASCII characters, no space"},
    {ServerNotFound, "no such database (record put makes it; db create makes it with a key length)"}};

// What the record commands pass around after Open: the handle, the name for messages, and the key
// length, which every key is padded to before it is sent.
struct OpenDatabase {
    std::int32_t handle;
    std::string name;
    std::int32_t keyLength;
};

OpenDatabase Open(Context& ctx, const std::string& name, bool create) {
    Session& session = ctx.LoggedIn();
    const std::int32_t h = session.handle();
    // Opened first and looked up second, so that a database created by this very call exists when
    // its key length is asked for.
    Check(OpenDbExA(h, kRecordSlot, name.c_str(), create ? 1 : 0), "open " + name, kNameHints);
    std::int32_t records = 0, keyLength = 0, blobs = 0;
    Check(GetV3FileInfo(h, name.c_str(), "", &records, &keyLength, &blobs), "look up " + name, kNameHints);
    return OpenDatabase{h, name, keyLength};
}

// A key or value given on the command line: hex with --hex, the bytes of a
// file for @FILE (@- standard input), @@... for a text that begins with @.
std::string GivenBytes(const Context& ctx, const std::string& word, const char* what) {
    // With --hex the word is taken as hex and @ has no special meaning.
    if (ctx.options.hex) {
        std::string bytes;
        if (!FromHex(word, bytes)) throw UsageError(std::string(what) + " is not hex: " + word);
        return bytes;
    }
    // Tested before the single @, which would otherwise match as well. One @ is removed: "@@home"
    // stands for the text "@home", while "@home" reads the file home.
    if (word.compare(0, 2, "@@") == 0) return word.substr(1);
    if (!word.empty() && word[0] == '@') return ReadAll(word.substr(1));
    return word;
}

// A stored key stops at its padding: the NUL bytes up to the key length.
std::string StoredKey(const std::uint8_t* key, std::int32_t keyLength) {
    // "ab" in a database with 8-byte keys is stored as ab and six NULs and comes back as "ab". NUL
    // bytes at the end of a key as given cannot be told from the padding and are left off too. A
    // key of nothing but NULs comes back empty.
    std::size_t length = static_cast<std::size_t>(keyLength);
    while (length > 0 && key[length - 1] == 0) --length;
    return std::string(reinterpret_cast<const char*>(key), length);
}

Value Shown(const Context& ctx, std::string bytes) {
    return ctx.options.hex ? Text(Hex(bytes)) : TextOrBytes(std::move(bytes));
}

// Extends a key to the fixed length with NULs, the form in which the record calls take it. A key
// that is too long is refused, not cut, since two long keys could otherwise become the same one.
std::string PaddedKey(const OpenDatabase& db, const std::string& key) {
    if (key.size() > static_cast<std::size_t>(db.keyLength)) {
        throw UsageError("the keys of " + db.name + " are at most " + std::to_string(db.keyLength) + " bytes");
    }
    std::string padded = key;
    padded.resize(static_cast<std::size_t>(db.keyLength), '\0');
    return padded;
}

// Stores one record; with replace an existing one is overwritten. True when
// it replaced one.
bool Store(const Context& ctx, const OpenDatabase& db, const std::string& key, const std::string& value) {
    // A record is the padded key with the value directly behind it and no separator, so the key
    // length is what divides them again.
    std::string record = PaddedKey(db, key) + value;
    if (record.size() > static_cast<std::size_t>(INT32_MAX)) throw UsageError("the record is too large");
    void* buffer = &record[0];
    const std::int32_t length = static_cast<std::int32_t>(record.size());
    const std::int32_t stored = NewRec(db.handle, kRecordSlot, 0, length, &buffer);
    if (stored == ServerExists && ctx.options.replace) {
        // NewRec was given the address of this pointer, so it is set back to the record before the
        // second call.
        buffer = &record[0];
        Check(ModRec(db.handle, kRecordSlot, 0, length, &buffer), "replace " + Escaped(key));
        return true;
    }
    // Covers both outcomes: a success passes through, and a key that is taken becomes an error
    // here because --replace was not given.
    Check(stored, "store " + Escaped(key), {{ServerExists, "the key is taken: --replace overwrites"}});
    return false;
}

// Walks the database in key order, one record a round trip.
template <typename Each>
void Walk(const OpenDatabase& db, Each each) {
    for (bool first = true;; first = false) {
        // Declared inside the loop, so the blocks of one record are freed before the next is
        // fetched and memory does not grow with the database.
        Block key, rest;
        std::int32_t restLength = 0;
        const std::int32_t walked =
            first ? FirstRecEx(db.handle, kRecordSlot, 0, &db.keyLength, &key.pointer, &restLength, &rest.pointer)
                  : NextRecEx(db.handle, kRecordSlot, 0, &db.keyLength, &key.pointer, &restLength, &rest.pointer);
        // The ordinary end of the walk, so it is tested before Check would turn it into an error.
        // When the first call gives it, the callback is not called at all.
        if (walked == ServerEndOfData) return;
        Check(walked, "read the records of " + db.name);
        // Both parts are copied into strings, so the callback may keep them after the blocks are
        // freed. The value is taken by its length and may hold NUL bytes.
        each(StoredKey(static_cast<const std::uint8_t*>(key.pointer), db.keyLength),
             std::string(static_cast<const char*>(rest.pointer), static_cast<std::size_t>(restLength)));
    }
}

// Reads record lines: TSV (key, tab, value, escaped as Escaped writes them)
// or JSON lines ({"key": ..., "value": ...}).
bool JsonBytes(const std::string& line, std::size_t& at, std::string& bytes);

void SkipSpace(const std::string& line, std::size_t& at) {
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
}

bool JsonText(const std::string& line, std::size_t& at, std::string& text) {
    if (at >= line.size() || line[at] != '"') return false;
    text.clear();
    for (++at; at < line.size(); ++at) {
        const char c = line[at];
        if (c == '"') return ++at, true;
        // JSON does not allow raw control characters in a string; they must be written as escapes.
        if (static_cast<unsigned char>(c) < 0x20) return false;
        if (c != '\\') {
            text += c;
            continue;
        }
        if (++at >= line.size()) return false;
        switch (line[at]) {
            case '"':
                text += '"';
                break;
            case '\\':
                text += '\\';
                break;
            case '/':
                text += '/';
                break;
            case 'b':
                text += '\b';
                break;
            case 'f':
                text += '\f';
                break;
            case 'n':
                text += '\n';
                break;
            case 'r':
                text += '\r';
                break;
            case 't':
                text += '\t';
                break;
            case 'u': {
                // Reads the four hex digits after the u that at stands on, and leaves at on the
                // last of them, so that the loop's own ++at goes on to the next character. Fewer
                // than four digits, or one that is not hex, fails.
                const auto unit = [&](std::uint32_t& u) {
                    if (at + 4 >= line.size()) return false;
                    u = 0;
                    for (int i = 1; i <= 4; ++i) {
                        const char d = line[at + i];
                        const int v = d >= '0' && d <= '9'   ? d - '0'
                                      : d >= 'a' && d <= 'f' ? d - 'a' + 10
                                      : d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                             : -1;
                        if (v < 0) return false;
                        u = u * 16 + static_cast<std::uint32_t>(v);
                    }
                    at += 4;
                    return true;
                };
                std::uint32_t point = 0;
                if (!unit(point)) return false;
                // A character above U+FFFF is written as two units, which must follow each other.
                // D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A first half
                // without its second is refused here, and a second half on its own in the branch
                // below, as neither is a character.
                if (point >= 0xD800 && point <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (line.compare(at + 1, 2, "\\u") != 0) return false;
                    at += 2;
                    if (!unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
                } else if (point >= 0xDC00 && point <= 0xDFFF) {
                    return false;
                }
                // Writes the code point as one to four UTF-8 bytes. 0xE9 is below 0x800 and takes
                // two: 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
                if (point < 0x80) {
                    text += static_cast<char>(point);
                } else if (point < 0x800) {
                    text += static_cast<char>(0xC0 | (point >> 6));
                    text += static_cast<char>(0x80 | (point & 0x3F));
                } else if (point < 0x10000) {
                    text += static_cast<char>(0xE0 | (point >> 12));
                    text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
                    text += static_cast<char>(0x80 | (point & 0x3F));
                } else {
                    text += static_cast<char>(0xF0 | (point >> 18));
                    text += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
                    text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
                    text += static_cast<char>(0x80 | (point & 0x3F));
                }
                break;
            }
            default:
                return false;
        }
    }
    return false;
}

// A JSON string, or {"hex": "..."} for bytes that are not text.
bool JsonBytes(const std::string& line, std::size_t& at, std::string& bytes) {
    SkipSpace(line, at);
    if (at < line.size() && line[at] == '{') {
        std::string name, hex;
        ++at;
        SkipSpace(line, at);
        // The object may hold the one name hex and nothing else: after its string the closing
        // brace must follow.
        if (!JsonText(line, at, name) || name != "hex") return false;
        SkipSpace(line, at);
        if (at >= line.size() || line[at++] != ':') return false;
        SkipSpace(line, at);
        if (!JsonText(line, at, hex) || !FromHex(hex, bytes)) return false;
        SkipSpace(line, at);
        return at < line.size() && line[at++] == '}';
    }
    // JsonText copies bytes of 0x80 and above as they are, so whether they form valid UTF-8 is
    // checked here. Other bytes have to come in the hex form.
    return JsonText(line, at, bytes) && ValidUtf8(bytes);
}

bool RecordLine(const std::string& line, std::string& key, std::string& value) {
    std::size_t at = 0;
    SkipSpace(line, at);
    // An opening brace after optional blanks selects the JSON form; a line without one is read as
    // TSV.
    if (at < line.size() && line[at] == '{') {
        bool haveKey = false, haveValue = false;
        ++at;
        for (;;) {
            SkipSpace(line, at);
            std::string name;
            if (!JsonText(line, at, name)) return false;
            SkipSpace(line, at);
            if (at >= line.size() || line[at++] != ':') return false;
            std::string bytes;
            if (!JsonBytes(line, at, bytes)) return false;
            // The names may come in either order. Of a repeated name the last value counts, and
            // other names are passed over, though their values must still be strings or hex
            // objects.
            if (name == "key") key = bytes, haveKey = true;
            if (name == "value") value = bytes, haveValue = true;
            SkipSpace(line, at);
            if (at < line.size() && line[at] == ',') {
                ++at;
                continue;
            }
            if (at >= line.size() || line[at++] != '}') return false;
            SkipSpace(line, at);
            // Succeeds only with both names seen and nothing but blanks after the brace, so
            // {"key": "a"} alone is no record.
            return at == line.size() && haveKey && haveValue;
        }
    }
    const std::size_t tab = line.find('\t');
    // Exactly one tab is accepted. A tab inside a key or value has to be escaped, since a raw
    // second one would leave it open where the value begins.
    if (tab == std::string::npos || line.find('\t', tab + 1) != std::string::npos) return false;
    return Unescape(line.substr(0, tab), key) && Unescape(line.substr(tab + 1), value);
}

void Import(Context& ctx, const OpenDatabase& db, const std::string& path, Result& result) {
    std::FILE* file = path == "-" ? stdin : OpenFile(path, "rb");
    if (!file) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    std::int64_t stored = 0, replaced = 0, number = 0;
    try {
        for (std::string line, key, value; ReadLine(file, line);) {
            // Counts blank lines too, before they are skipped, so the number in a message is the
            // line's place in the file.
            ++number;
            if (line.empty()) continue;
            if (!RecordLine(line, key, value)) {
                throw UsageError(path + ":" + std::to_string(number) +
                                 ": not a record line (KEY tab VALUE, or {\"key\": ..., \"value\": ...})");
            }
            try {
                (Store(ctx, db, key, value) ? replaced : stored) += 1;
            } catch (const UsageError& error) {
                // Gives Store's complaints about a record, such as a key that is too long, the
                // path and line they came from. Other kinds of exception go on as they are.
                throw UsageError(path + ":" + std::to_string(number) + ": " + error.what());
            }
        }
    } catch (...) {
        // Records are sent one at a time and nothing here takes them back, so those before the
        // failing line stay stored. The counts go into the result before the error is passed on,
        // to tell how far the import got.
        if (file != stdin) std::fclose(file);
        result.Field("stored", Number(stored));
        result.Field("replaced", Number(replaced));
        throw;
    }
    if (file != stdin) std::fclose(file);
    result.Field("database", Text(db.name));
    result.Field("stored", Number(stored));
    result.Field("replaced", Number(replaced));
}

void Export(const Context& ctx, const OpenDatabase& db, const std::string& path, Result& result) {
    const bool toOutput = path == "-";
    std::unique_ptr<NewFile> target(toOutput ? nullptr : new NewFile(path));
    std::FILE* file = toOutput ? stdout : target->file();
    if (!file) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    const bool json = ctx.options.format == Format::Json;
    std::int64_t count = 0;
    Walk(db, [&](const std::string& key, const std::string& value) {
        // The two line forms are those RecordLine reads, so a database exported with Escaped on
        // both sides of one tab can be imported again.
        const std::string line =
            json ? "{\"key\": " + Json(TextOrBytes(key)) + ", \"value\": " + Json(TextOrBytes(value)) + "}\n"
                 : Escaped(key) + "\t" + Escaped(value) + "\n";
        if (toOutput) {
            Write(line);
        } else if (std::fwrite(line.data(), 1, line.size(), file) != line.size()) {
            throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
        }
        ++count;
    });
    // Reached only when the walk has ended without an exception, so a walk that broke off does not
    // get committed.
    if (!toOutput && !target->Commit()) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    if (toOutput) {
        // The records themselves were the output here, and a summary would mix with them.
        result.Silent();
        return;
    }
    result.Field("database", Text(db.name));
    result.Field("exported", Number(count));
    result.Field("file", Text(path));
}

}  // namespace

void Database(Context& ctx, const Args& args, Result& result) {
    const std::string& verb = args.At(0, "create or drop");
    if (verb != "create" && verb != "drop") throw UsageError("db: create or drop, not " + verb);
    const std::string& name = args.At(1, "NAME");
    if (verb == "create") {
        args.AtMost(3);
        const std::string keyLength = args.words.size() > 2 ? args.words[2] : "";
        if (!keyLength.empty()) {
            const std::int32_t k = Integer(keyLength, "KEYLEN");
            // Checked before LoggedIn, so a length out of range is refused without connecting.
            if (k < 1 || k > 1024) throw UsageError("db create: KEYLEN is 1 to 1024 bytes, not " + keyLength);
        }
        Session& session = ctx.LoggedIn();
        Check(
            CreateDatabase(session.handle(), name.c_str(), keyLength.c_str(), ""), "create " + name,
            {{ServerMalformed, "a key length is 1 to 1024 bytes; a name 1 to 63 printable ASCII characters, no space"},
             {ServerExists, "a database of that name exists (db drop removes it)"},
             {ServerDenied, "creating a database needs an admin account"}});
        result.Field("created", Text(name));
        // Shows 8 when no KEYLEN was given; otherwise the number as it was read.
        result.Field("key_length", Number(keyLength.empty() ? 8 : Integer(keyLength, "KEYLEN")));
    } else {
        args.AtMost(2);
        Session& session = ctx.LoggedIn();
        Check(DropDatabase(session.handle(), name.c_str()), "drop " + name,
              {{ServerDenied, "dropping a database needs an admin account"}});
        result.Field("dropped", Text(name));
    }
}

void Record(Context& ctx, const Args& args, Result& result) {
    const std::string& verb = args.At(0, "put, get, del, list, import or export");
    static const char* const verbs[] = {"put", "get", "del", "list", "import", "export"};
    if (std::find(std::begin(verbs), std::end(verbs), verb) == std::end(verbs)) {
        throw UsageError("record: put, get, del, list, import or export, not " + verb);
    }
    const std::string& name = args.At(1, "DB");
    // The number of words the verb needs, its own and the database's included: "put DB KEY VALUE"
    // is 4, "list DB" 2 and the others 3. It serves as the upper limit on the next line and as the
    // lower one in the loop after it.
    const std::size_t words = verb == "put" ? 4 : verb == "list" ? 2 : 3;
    args.AtMost(words);
    // Looks for missing words before the database is opened. Since put and import create a
    // database that does not exist, a put without its value would otherwise leave a new, empty one
    // behind.
    for (std::size_t i = 2; i < words; ++i)
        args.At(i, verb == "put" && i == 3                            ? "VALUE"
                   : i == 2 && (verb == "import" || verb == "export") ? "FILE"
                                                                      : "KEY");
    const OpenDatabase db = Open(ctx, name, verb == "put" || verb == "import");

    if (verb == "list") {
        result.Table({"key", "value"});
        Walk(db, [&](const std::string& key, const std::string& value) {
            result.Row({Shown(ctx, key), Shown(ctx, value)});
        });
    } else if (verb == "import") {
        Import(ctx, db, args.words[2], result);
    } else if (verb == "export") {
        Export(ctx, db, args.words[2], result);
    } else if (verb == "put") {
        const std::string key = GivenBytes(ctx, args.words[2], "KEY");
        const std::string value = GivenBytes(ctx, args.words[3], "VALUE");
        PaddedKey(db, key);
        const bool replaced = Store(ctx, db, key, value);
        result.Field("stored", Shown(ctx, key));
        result.Field("bytes",
                     Number(static_cast<std::int64_t>(db.keyLength) + static_cast<std::int64_t>(value.size())));
        result.Field("replaced", Boolean(replaced));
    } else {
        const std::string key = PaddedKey(db, GivenBytes(ctx, args.words[2], "KEY"));
        // The padding is taken off again for messages and output, so the key is shown as list
        // shows it.
        const std::string shownKey = StoredKey(reinterpret_cast<const std::uint8_t*>(key.data()), db.keyLength);
        if (verb == "get") {
            // A copy, because the call takes a pointer it may write through while key is const.
            // DelRec below gets one for the same reason.
            std::string buffer = key;
            Block rest;
            std::int32_t restLength = 0;
            Check(FindRecEx(db.handle, kRecordSlot, 0, db.keyLength, &buffer[0], &restLength, &rest.pointer),
                  "find " + Escaped(shownKey), {{ServerNotFound, "no record has this key"}});
            result.Field("key", Shown(ctx, shownKey));
            // The call returns what follows the key, so the value is used as it is, with no key to
            // cut off.
            result.Field("value", Shown(ctx, std::string(static_cast<const char*>(rest.pointer),
                                                         static_cast<std::size_t>(restLength))));
        } else {
            std::string buffer = key;
            void* pointer = &buffer[0];
            Check(DelRec(db.handle, kRecordSlot, 0, db.keyLength, &pointer), "delete " + Escaped(shownKey),
                  {{ServerNotFound, "no record has this key"}});
            result.Field("deleted", Shown(ctx, shownKey));
        }
    }
}

// --- Blobs -----------------------------------------------------------------------------

namespace {

// Written in pieces through a stream, so that memory does not grow with the
// file, a large file shows its progress and no message is larger than a
// piece.
void BlobPut(Session& session, const std::string& path, Result& result) {
    std::FILE* file = path == "-" ? stdin : OpenFile(path, "rb");
    if (!file) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    if (file == stdin) BinaryMode(stdin);
    const std::int64_t size = FileSize(file);
    // Zero asks CreateBlobStream for a new blob, and the call puts its number here. The same
    // number then addresses the stream and is given to the user as the blob's.
    std::int32_t stream = 0;
    std::uint64_t total = 0;
    try {
        Check(CreateBlobStream(session.handle(), kBlobArea, &stream), "start a blob");
        // The size of a pipe is not known beforehand; it is passed as 0 then.
        Progress progress("put", size > 0 ? static_cast<std::uint64_t>(size) : 0);
        std::vector<char> piece(kPieceSize);
        for (std::size_t n; (n = std::fread(piece.data(), 1, piece.size(), file)) > 0;) {
            Check(WriteBlobStream(session.handle(), stream, static_cast<std::int32_t>(n), piece.data()),
                  "write the blob");
            total += n;
            progress.Update(total);
        }
        // The loop above ends both at the end of the file and on a read error. This must come
        // before the stream is closed, or a file read in part would be kept as a complete blob.
        if (std::ferror(file)) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
        Check(CloseBlobStream(session.handle(), stream, 0), "finish the blob");
    } catch (...) {
        // A blob not written whole is not kept.
        if (stream > 0) DestroyBlobStream(session.handle(), stream);
        if (file != stdin) std::fclose(file);
        throw;
    }
    if (file != stdin) std::fclose(file);
    result.Field("blob", Number(stream));
    result.Field("bytes", Number(static_cast<std::int64_t>(total)));
}

void BlobGet(Session& session, std::int32_t number, const std::string& path, Result& result) {
    std::int32_t stream = number;
    // The blob is opened before the target file, so a number that does not exist is reported
    // without the file being touched.
    Check(CreateBlobStream(session.handle(), kBlobArea, &stream), "open blob " + std::to_string(number),
          {{ServerNotFound, "no blob has this number"}});
    const bool toOutput = path == "-";
    std::unique_ptr<NewFile> target(toOutput ? nullptr : new NewFile(path));
    std::FILE* file = toOutput ? stdout : target->file();
    if (!file) {
        CloseBlobStream(session.handle(), stream, 0);
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
    std::uint64_t total = 0;
    try {
        Progress progress("get", 0);
        for (;;) {
            Block piece;
            std::uint32_t size = 0;
            const std::int32_t read = ReadBlobStream(session.handle(), stream, &size, &piece.pointer);
            // The end can show in two ways: as a status of its own, or as a success without bytes.
            // Both must be tested before Check, which would report the status as a failure.
            if (read == ServerEndOfData || (read == ResultOk && size == 0)) break;
            Check(read, "read the blob");
            if (toOutput) {
                Write(piece.pointer, size);
            } else if (std::fwrite(piece.pointer, 1, size, file) != size) {
                throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
            }
            total += size;
            progress.Update(total);
        }
    } catch (...) {
        // Closes the stream on the way out without checking the result, so the error that broke
        // the copy off is the one passed on.
        CloseBlobStream(session.handle(), stream, 0);
        throw;
    }
    CloseBlobStream(session.handle(), stream, 0);
    if (toOutput) {
        result.Silent();
        return;
    }
    // The file is committed after the last piece, outside the try block, because the stream is
    // closed by then and must not be closed twice.
    if (!target->Commit()) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    result.Field("blob", Number(number));
    result.Field("bytes", Number(static_cast<std::int64_t>(total)));
}

}  // namespace

void Blob(Context& ctx, const Args& args, Result& result) {
    const std::string& verb = args.At(0, "put, get or del");
    if (verb == "put") {
        args.AtMost(2);
        const std::string& path = args.At(1, "FILE");
        BlobPut(ctx.LoggedIn(), path, result);
    } else if (verb == "get") {
        args.AtMost(3);
        // The number and the path are both read before LoggedIn, so a faulty command line is
        // reported without connecting. The other two verbs keep the same order.
        const std::int32_t number = Integer(args.At(1, "NUMBER"), "NUMBER");
        const std::string& path = args.At(2, "FILE");
        BlobGet(ctx.LoggedIn(), number, path, result);
    } else if (verb == "del") {
        args.AtMost(2);
        const std::int32_t number = Integer(args.At(1, "NUMBER"), "NUMBER");
        Check(DelBlob(ctx.LoggedIn().handle(), number), "delete blob " + args.words[1],
              {{ServerNotFound, "no blob has this number"}});
        result.Field("deleted", Number(number));
    } else {
        throw UsageError("blob: put, get or del, not " + verb);
    }
}

// --- Archives --------------------------------------------------------------------------

void Archive(Context& ctx, const Args& args, Result& result) {
    args.AtMost(0);
    Session& session = ctx.LoggedIn();
    Check(ArchiveDb(session.handle()), "archive the store",
          {{ServerDenied, "archiving needs an admin account"},
           {ServerExists, "the archive's file exists; the parameter archive names the next one"}});
    Block name;
    // ArchiveDb does not return a name, so the name is asked for afterwards through the server's
    // parameter.
    Check(GetServerParam(session.handle(), "archive.last", &name.pointer), "name the archive");
    result.Field("archive", TextOrBytes(name.text()));
}

void Restore(Context& ctx, const Args& args, Result& result) {
    args.AtMost(1);
    const std::string& name = args.At(0, "NAME");
    Session& session = ctx.LoggedIn();
    Check(RestoreArchive(session.handle(), name.c_str()), "restore " + name,
          {{ServerDenied, "restoring needs an admin account, and a file in the server's archive folder"},
           {ServerNotFound, "no such archive in the server's archive folder"},
           {ServerMalformed, "not an archive of this server"}});
    result.Field("restored", Text(name));
}

}  // namespace zrz
