// zrz: the command-line client of the database server, built on the client
// library as any application would use it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "exchanges.h"
#include "output.h"
#include "session.h"
#include "terminal.h"
#include "wire/decode.h"
#include "zurireziz.h"

namespace zrz {
namespace {

constexpr char kUsage[] = R"(usage: zrz [options] command [arguments]

options:
  --server ADDR   the server, as host, host:port or [v6]:port (127.0.0.1:39421)
  --user NAME     log in as NAME; the password comes from ZURIREZIZ_PASSWORD
                  or is asked for on the terminal (ZURIREZIZ_USER: the default)
  --group TEXT    the group the login belongs to
  --json          print one JSON object per command, for scripts

commands:
  version                   the library's version, and whether the server speaks it
  ping [COUNT]              round trips to the server, with their times
  time                      the server's clock
  whoami                    this login as the server knows it
  clients                   the connected clients
  kill CONNECTION           close another client's connection
  services                  the server's service names
  stats                     the store's figures
  param get NAME            a server parameter
  param set NAME VALUE      set a server parameter
  sql STATEMENT             run an SQL statement and print its result
  db create NAME [KEYLEN]   create a database whose records begin with a key of KEYLEN bytes (8)
  db drop NAME              drop a database (other clients of the same group are removed first)
  record put DB KEY VALUE   store a record in database DB (made if missing): KEY padded to the
                            database's key length, then VALUE
  record get DB KEY         find a record by its key
  record del DB KEY         delete a record
  record list DB            the records of a database in key order
  blob put FILE             store a file as a blob; prints its number
  blob get NUMBER FILE      fetch a blob into a file
  blob del NUMBER           delete a blob
  archive                   archive the store in the server's data folder
  decode FILE               print the messages in a file of captured wire bytes, or of a
                            pcapng/pcap capture
  proxy --listen ADDR --to ADDR [--capture FILE] [faults]
                            forward connections to a server, one line per exchange
                            (zrz proxy --help lists the faults; Linux only)
  capture stats FILE        per entry point and connection figures of a capture
  capture diff A B          the first difference between two captured sessions

Exit status 0 on success, 1 when a call fails (its result code and name are
printed), 2 for a command that cannot be read.)";

// The blob area every connection has.
constexpr std::int32_t kBlobArea = 13;
constexpr std::uint32_t kPieceSize = 1u << 20;

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Command {
    Options options;
    std::vector<std::string> words;  // the command and its arguments

    const std::string& At(std::size_t i, const char* what) const {
        if (i >= words.size()) throw UsageError(words[0] + ": " + what + " missing");
        return words[i];
    }
};

std::int32_t Integer(const std::string& text, const char* what) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || value < INT32_MIN || value > INT32_MAX) {
        throw UsageError(std::string(what) + " must be a whole number: " + text);
    }
    return static_cast<std::int32_t>(value);
}

// A NUL-terminated text within the first size bytes of a block.
std::string TextOf(const void* block, std::size_t size) {
    const char* text = static_cast<const char*>(block);
    return std::string(text, strnlen(text, size));
}

std::string Field(const char (&field)[32]) { return TextOf(field, sizeof field); }

// Frees a block the library handed out when it goes out of scope.
struct Block {
    void* pointer = nullptr;
    ~Block() {
        if (pointer) FreePtr(pointer);
    }
};

std::string UtcText(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts = {};
#ifdef _WIN32
    gmtime_s(&parts, &time);
#else
    gmtime_r(&time, &parts);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// --- Commands ----------------------------------------------------------------------

void Version(const Command& command, Result& result) {
    std::int32_t handle = -1;
    Check(CreateDbHandler(&handle), "create a handle");
    std::int32_t available = 0;
    VersionRecord version = {};
    const std::int32_t read = GetVelaVersion(&available, sizeof version, &version);
    FreeDbHandler(handle);
    Check(read, "read the library's version");
    char text[64];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", version.major, version.minor, version.build, version.revision);
    result.Field("library", Text(text));
    Session session(command.options);  // connecting checks the server's version
    result.Field("server", Text(command.options.server));
    result.Field("compatible", Text("yes"));
}

void Ping(const Command& command, Result& result) {
    const std::int32_t count = command.words.size() > 1 ? Integer(command.words[1], "COUNT") : 10;
    if (count < 1) throw UsageError("ping: COUNT must be at least 1");
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    Session session(command.options);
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
    auto at = [&](double share) { return times[static_cast<std::size_t>(share * (times.size() - 1))]; };
    result.Field("server", Text(command.options.server));
    result.Field("connect_ms", Decimal(connectMs, 2));
    result.Field("round_trips", Number(count));
    result.Field("min_us", Decimal(times.front(), 1));
    result.Field("median_us", Decimal(at(0.5), 1));
    result.Field("mean_us", Decimal(sum / times.size(), 1));
    result.Field("p99_us", Decimal(at(0.99), 1));
    result.Field("max_us", Decimal(times.back(), 1));
}

void Time(const Command& command, Result& result) {
    Session session(command.options);
    std::int32_t now = 0;
    Check(GetServerTime(session.handle(), &now), "ask the server's time");
    result.Field("server_time", Text(UtcText(now)));
    result.Field("seconds", Number(now));
    result.Field("offset_s", Number(static_cast<std::int64_t>(now) - static_cast<std::int64_t>(std::time(nullptr))));
}

StatusRecord OwnRecord(const Session& session) {
    StatusRecord record = {};
    Check(GetUserInfo(session.handle(), &record), "ask who this is");
    return record;
}

void WhoAmI(const Command& command, Result& result) {
    Session session(command.options);
    const StatusRecord record = OwnRecord(session);
    result.Field("user", Text(Field(record.login1)));
    result.Field("application", Text(Field(record.login2)));
    result.Field("group", Text(Field(record.login4)));
    result.Field("connection", Number(record.connectionId));
    result.Field("client", Number(record.clientId));
    result.Field("program", Text(TextOf(record.programName, sizeof record.programName)));
}

void Clients(const Command& command, Result& result) {
    Session session(command.options);
    const std::int32_t own = OwnRecord(session).connectionId;
    Block list;
    std::uint32_t size = 0;
    Check(GetStatuses(session.handle(), &list.pointer, &size), "list the clients");
    const auto* records = static_cast<const StatusRecord*>(list.pointer);
    result.Table("clients", {"connection", "client", "user", "application", "group", "program", "login", "self"});
    for (std::uint32_t i = 0; i < size / sizeof(StatusRecord); ++i) {
        const StatusRecord& r = records[i];
        result.Row({Number(r.connectionId), Number(r.clientId), Text(Field(r.login1)), Text(Field(r.login2)),
                    Text(Field(r.login4)), Text(TextOf(r.programName, sizeof r.programName)), Number(r.loginStatus),
                    Text(r.connectionId == own ? "*" : "")});
    }
}

void Kill(const Command& command, Result& result) {
    StatusRecord record = {};
    record.connectionId = Integer(command.At(1, "CONNECTION"), "CONNECTION");
    Session session(command.options);
    Check(KillUser(session.handle(), &record), "close connection " + command.words[1]);
    result.Field("closed", Number(record.connectionId));
}

void Services(const Command& command, Result& result) {
    Session session(command.options);
    Block names;
    std::uint32_t size = 0;
    std::int32_t count = 0;
    Check(GetServiceNames(session.handle(), &names.pointer, &size, &count), "list the services");
    result.Table("services", {"service"});
    const char* text = static_cast<const char*>(names.pointer);
    for (std::uint32_t at = 0; at < size;) {
        const std::string name = TextOf(text + at, size - at);
        if (!name.empty()) result.Row({Text(name)});
        at += static_cast<std::uint32_t>(name.size()) + 1;
    }
    result.Field("count", Number(count));
}

void Stats(const Command& command, Result& result) {
    Session session(command.options);
    std::vector<char> buffer(EngineStatisticBufferSize + 1, '\0');
    Check(EngineStatistic(session.handle(), 0, 0, buffer.data()), "read the store's figures");
    std::istringstream lines(TextOf(buffer.data(), EngineStatisticBufferSize));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t split = line.find_first_of("=:");
        if (split == std::string::npos) continue;
        std::string value = line.substr(split + 1);
        value.erase(0, value.find_first_not_of(' '));
        result.Field(line.substr(0, split), Text(value));
    }
}

void Param(const Command& command, Result& result) {
    const std::string& verb = command.At(1, "get or set");
    const std::string& name = command.At(2, "NAME");
    Session session(command.options);
    if (verb == "set") {
        const std::string& value = command.At(3, "VALUE");
        Check(SetServerParam(session.handle(), name.c_str(), value.c_str()), "set " + name);
        result.Field(name, Text(value));
    } else if (verb == "get") {
        Block value;
        Check(GetServerParam(session.handle(), name.c_str(), &value.pointer), "get " + name);
        // Values are texts; the block's length is not told, its terminator is.
        result.Field(name, Text(static_cast<const char*>(value.pointer)));
    } else {
        throw UsageError("param: get or set, not " + verb);
    }
}

std::vector<std::string> SplitOn(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(separator, from);
        parts.push_back(text.substr(from, at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

void Sql(const Command& command, Result& result) {
    const std::string& statement = command.At(1, "STATEMENT");
    Session session(command.options);
    Check(SqlOperation(session.handle(), statement.c_str(), 0), "run the statement");
    Block data;
    Block text;
    std::int32_t dataLength = 0;
    char* header = nullptr;
    const std::int32_t fetched = SqlGetResult(session.handle(), 0, 0, &data.pointer, &dataLength, &header);
    text.pointer = header;
    Check(fetched, "fetch the result");
    // The text names the columns, tab-separated; the data holds one row a
    // line, its values tab-separated.
    const std::string columns = header ? header : "";
    if (columns.empty()) {
        // A statement without columns: the server's summary says what it did.
        Block summary;
        Check(SqlGetResultText(session.handle(), &summary.pointer), "fetch the result");
        std::string said = static_cast<const char*>(summary.pointer);
        while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
        result.Field("result", Text(said));
        return;
    }
    result.Table("rows", SplitOn(columns, '\t'));
    const std::string rows(static_cast<const char*>(data.pointer), static_cast<std::size_t>(dataLength));
    std::istringstream lines(rows);
    for (std::string line; std::getline(lines, line);) {
        std::vector<Value> row;
        for (std::string& value : SplitOn(line, '\t')) row.push_back(Text(std::move(value)));
        result.Row(std::move(row));
    }
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void BlobPut(const Session& session, const std::string& path, Result& result) {
    const std::vector<std::uint8_t> bytes = ReadFile(path);
    // Written in pieces through a stream, so that a large file shows its
    // progress and no message is larger than a piece.
    std::int32_t stream = 0;
    Check(CreateBlobStream(session.handle(), kBlobArea, &stream), "start a blob");
    Progress progress("put", bytes.size());
    for (std::size_t at = 0; at < bytes.size(); at += kPieceSize) {
        const std::size_t piece = std::min<std::size_t>(kPieceSize, bytes.size() - at);
        Check(WriteBlobStream(session.handle(), stream, static_cast<std::int32_t>(piece), bytes.data() + at),
              "write the blob");
        progress.Update(at + piece);
    }
    Check(CloseBlobStream(session.handle(), stream, 0), "finish the blob");
    result.Field("blob", Number(stream));
    result.Field("bytes", Number(static_cast<std::int64_t>(bytes.size())));
}

void BlobGet(const Session& session, std::int32_t number, const std::string& path, Result& result) {
    std::int32_t stream = number;
    Check(CreateBlobStream(session.handle(), kBlobArea, &stream), "open blob " + std::to_string(number));
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("cannot write " + path);
    std::uint64_t total = 0;
    for (;;) {
        Block piece;
        std::uint32_t size = 0;
        const std::int32_t read = ReadBlobStream(session.handle(), stream, &size, &piece.pointer);
        if (read == ServerEndOfData || (read == ResultOk && size == 0)) break;
        Check(read, "read the blob");
        file.write(static_cast<const char*>(piece.pointer), size);
        total += size;
        if (StandardErrorIsTerminal() && total >= (4u << 20)) {
            std::fprintf(stderr, "\rget %llu MiB", static_cast<unsigned long long>(total >> 20));
        }
    }
    if (StandardErrorIsTerminal() && total >= (4u << 20)) std::fprintf(stderr, "\n");
    CloseBlobStream(session.handle(), stream, 0);
    if (!file.flush()) throw std::runtime_error("cannot write " + path);
    result.Field("blob", Number(number));
    result.Field("bytes", Number(static_cast<std::int64_t>(total)));
}

void Blob(const Command& command, Result& result) {
    const std::string& verb = command.At(1, "put, get or del");
    Session session(command.options);
    if (verb == "put") {
        BlobPut(session, command.At(2, "FILE"), result);
    } else if (verb == "get") {
        BlobGet(session, Integer(command.At(2, "NUMBER"), "NUMBER"), command.At(3, "FILE"), result);
    } else if (verb == "del") {
        const std::int32_t number = Integer(command.At(2, "NUMBER"), "NUMBER");
        Check(DelBlob(session.handle(), number), "delete blob " + command.words[2]);
        result.Field("deleted", Number(number));
    } else {
        throw UsageError("blob: put, get or del, not " + verb);
    }
}

void Database(const Command& command, Result& result) {
    const std::string& verb = command.At(1, "create or drop");
    const std::string& name = command.At(2, "NAME");
    Session session(command.options);
    if (verb == "create") {
        const std::string keyLength = command.words.size() > 3 ? command.words[3] : "";
        Check(CreateDatabase(session.handle(), name.c_str(), keyLength.c_str(), ""), "create " + name);
        result.Field("created", Text(name));
    } else if (verb == "drop") {
        Check(DropDatabase(session.handle(), name.c_str()), "drop " + name);
        result.Field("dropped", Text(name));
    } else {
        throw UsageError("db: create or drop, not " + verb);
    }
}

// The database number a record command opens its database under.
constexpr std::int32_t kRecordSlot = 1;

// A value as text when it is printable, else in hex.
std::string Shown(const std::uint8_t* bytes, std::size_t size) {
    const bool printable = std::all_of(bytes, bytes + size, [](std::uint8_t c) { return c >= 0x20 && c < 0x7F; });
    if (printable) return std::string(reinterpret_cast<const char*>(bytes), size);
    std::string hex = "0x";
    for (std::size_t i = 0; i < size; ++i) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        hex += digits;
    }
    return hex;
}

// A record's key: the text, padded with NUL bytes to the database's key
// length; the key stops at its first NUL when shown.
std::string ShownKey(const std::uint8_t* key, std::int32_t keyLength) {
    const std::size_t length = strnlen(reinterpret_cast<const char*>(key), static_cast<std::size_t>(keyLength));
    return Shown(key, length);
}

// A database's records have a key of the first keyLength bytes; the server
// tells it.
std::int32_t KeyLength(const Session& session, const std::string& name) {
    std::int32_t records = 0, keyLength = 0, blobs = 0;
    Check(GetV3FileInfo(session.handle(), name.c_str(), "", &records, &keyLength, &blobs), "look up " + name);
    return keyLength;
}

void Record(const Command& command, Result& result) {
    const std::string& verb = command.At(1, "put, get, del or list");
    const std::string& name = command.At(2, "DB");
    if (verb != "put" && verb != "get" && verb != "del" && verb != "list") {
        throw UsageError("record: put, get, del or list, not " + verb);
    }
    Session session(command.options);
    const std::int32_t h = session.handle();
    Check(OpenDbExA(h, kRecordSlot, name.c_str(), verb == "put" ? 1 : 0), "open " + name);
    const std::int32_t keyLength = KeyLength(session, name);

    if (verb == "list") {
        Block list;
        std::uint32_t size = 0;
        Check(GetAllRec(h, kRecordSlot, 0, &size, &list.pointer), "list " + name);
        result.Table("records", {"key", "value"});
        const auto* bytes = static_cast<const std::uint8_t*>(list.pointer);
        for (std::uint32_t at = 0; at + 4 <= size;) {
            std::uint32_t length = 0;
            std::memcpy(&length, bytes + at, 4);
            const std::uint8_t* record = bytes + at + 4;
            const std::uint32_t key = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(keyLength));
            result.Row(
                {Text(ShownKey(record, static_cast<std::int32_t>(key))), Text(Shown(record + key, length - key))});
            at += 4 + length;
        }
        return;
    }
    const std::string& keyText = command.At(3, "KEY");
    if (keyText.size() > static_cast<std::size_t>(keyLength)) {
        throw UsageError("the keys of " + name + " are at most " + std::to_string(keyLength) + " bytes");
    }
    std::vector<std::uint8_t> record(static_cast<std::size_t>(keyLength), 0);
    std::memcpy(record.data(), keyText.data(), keyText.size());
    void* buffer = record.data();
    if (verb == "put") {
        const std::string& value = command.At(4, "VALUE");
        record.insert(record.end(), value.begin(), value.end());
        buffer = record.data();
        Check(NewRec(h, kRecordSlot, 0, static_cast<std::int32_t>(record.size()), &buffer), "store " + keyText);
        result.Field("stored", Text(keyText));
        result.Field("bytes", Number(static_cast<std::int64_t>(record.size())));
    } else if (verb == "get") {
        // The whole record in a new block; its size is the current record's.
        Block found;
        Check(FindByKey(h, kRecordSlot, 0, keyLength, record.data(), 0, &found.pointer), "find " + keyText);
        std::int32_t size = 0;
        Check(GetRecSize(h, kRecordSlot, 0, &size), "size of " + keyText);
        const auto* bytes = static_cast<const std::uint8_t*>(found.pointer);
        result.Field("key", Text(keyText));
        result.Field("value", Text(Shown(bytes + keyLength, static_cast<std::size_t>(size - keyLength))));
    } else {
        Check(DelRec(h, kRecordSlot, 0, keyLength, &buffer), "delete " + keyText);
        result.Field("deleted", Text(keyText));
    }
}

void Archive(const Command& command, Result& result) {
    Session session(command.options);
    Check(ArchiveDb(session.handle()), "archive the store");
    Block name;
    Check(GetServerParam(session.handle(), "archive.last", &name.pointer), "name the archive");
    result.Field("archive", Text(static_cast<const char*>(name.pointer)));
}

// Messages as they were captured off the wire, one after the other.
void Decode(const Command& command, Result&) {
    const std::vector<std::uint8_t> bytes = ReadFile(command.At(1, "FILE"));
    if (zr::wire::LooksLikeCapture(bytes.data(), bytes.size())) {
        DecodeCapture(bytes);
        return;
    }
    std::size_t at = 0;
    bool reply = false;
    while (bytes.size() - at >= zr::wire::kHeaderSize) {
        zr::wire::MessageHeader header;
        std::memcpy(&header, bytes.data() + at, sizeof header);
        const std::size_t length = std::max<std::size_t>(header.length, sizeof header);
        const std::size_t payload = std::min(length, bytes.size() - at) - sizeof header;
        std::fputs(zr::wire::DescribeMessage(header, bytes.data() + at + sizeof header, payload, reply).c_str(),
                   stdout);
        at += std::min(length, bytes.size() - at);
        reply = !reply;  // requests and replies take turns
    }
    if (at < bytes.size()) std::printf("(%zu bytes left over, fewer than a header)\n", bytes.size() - at);
}

const std::map<std::string, std::function<void(const Command&, Result&)>>& Commands() {
    static const std::map<std::string, std::function<void(const Command&, Result&)>> commands = {
        {"version", Version}, {"ping", Ping},         {"time", Time},     {"whoami", WhoAmI},   {"clients", Clients},
        {"kill", Kill},       {"services", Services}, {"stats", Stats},   {"param", Param},     {"sql", Sql},
        {"blob", Blob},       {"db", Database},       {"record", Record}, {"archive", Archive}, {"decode", Decode},
    };
    return commands;
}

Command Parse(int argc, char** argv) {
    Command command;
    if (const char* user = std::getenv("ZURIREZIZ_USER")) command.options.user = user;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError(word + " needs a value");
            return argv[++i];
        };
        if (!command.words.empty()) {
            command.words.push_back(word);
        } else if (word == "--server") {
            command.options.server = next();
        } else if (word == "--user") {
            command.options.user = next();
        } else if (word == "--group") {
            command.options.group = next();
        } else if (word == "--json") {
            command.options.json = true;
        } else if (word == "--help" || word == "-h") {
            command.words = {"help"};
        } else if (word.size() > 1 && word[0] == '-') {
            throw UsageError("unknown option " + word);
        } else {
            command.words.push_back(word);
        }
    }
    if (command.words.empty()) throw UsageError("no command");
    return command;
}

int Run(int argc, char** argv) {
    bool json = false;
    try {
        const Command command = Parse(argc, argv);
        json = command.options.json;
        if (command.words[0] == "proxy") return ProxyCommand(command.words, json);
        if (command.words[0] == "capture") return CaptureCommand(command.words, json);
        if (command.words[0] == "help") {
            std::printf("%s\n", kUsage);
            return 0;
        }
        const auto found = Commands().find(command.words[0]);
        if (found == Commands().end()) throw UsageError("unknown command " + command.words[0]);
        Result result;
        found->second(command, result);
        result.Print(json);
        return 0;
    } catch (const UsageError& error) {
        std::fprintf(stderr, "zrz: %s\n\n%s\n", error.what(), kUsage);
        return 2;
    } catch (const Failure& failure) {
        if (json) {
            std::printf("{\"error\": %s, \"code\": %d, \"name\": %s}\n", JsonString(failure.what()).c_str(),
                        failure.code, JsonString(ZrResultName(failure.code) ? ZrResultName(failure.code) : "").c_str());
        }
        std::fprintf(stderr, "zrz: %s\n", failure.what());
        return 1;
    } catch (const std::exception& error) {
        if (json) std::printf("{\"error\": %s}\n", JsonString(error.what()).c_str());
        std::fprintf(stderr, "zrz: %s\n", error.what());
        return 1;
    }
}

}  // namespace
}  // namespace zrz

int main(int argc, char** argv) { return zrz::Run(argc, argv); }
