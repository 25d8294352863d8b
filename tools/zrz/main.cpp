// zrz: the command-line client of the database server, built on the client
// library as any application would use it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "command.h"
#include "exchanges.h"
#include "output.h"
#include "session.h"
#include "terminal.h"
#include "wire/decode.h"
#include "zurireziz.h"

namespace zrz {
namespace {

// Usage prints this text between the usage lines and the command list. It is kept by hand: a new
// option needs its branch in ParseWords, a line here and, if its value is the next word, an entry
// in TakesValue.
constexpr char kOptions[] = R"(options (anywhere on the line; --opt=value works too; -- ends them):
  -s, --server ADDR     the server, as host, host:port or [v6]:port
                        (ZURIREZIZ_SERVER, else 127.0.0.1:39421)
  -u, --user NAME       log in as NAME (ZURIREZIZ_USER); the password comes from
                        ZURIREZIZ_PASSWORD, the password file ZURIREZIZ_PASSFILE
                        or the terminal
  -g, --group TEXT      the group the login belongs to
  -j, --json            one JSON object per command
      --csv, --tsv      tables as CSV (RFC 4180) or as tab-separated lines
      --hex             record keys and values in hex, given and shown
      --replace         record put and import overwrite an existing key
      --max-rows N      sql: print at most N rows, and say when there are more
      --timeout SECONDS end a command whose server does not answer (exit 4)
  -f, --file FILE       run the commands of FILE, one a line (- standard input),
                        on one connection and one login
      --on-error stop|continue   in a script: stop at a failed command (stop)
  -V, --version         zrz's version, offline
  -h, --help            this help; zrz help COMMAND for one command)";

// Usage ends with this text and Help adds the last newline. The numbers are written out, so they
// have to agree with the kExit constants that RunCommand returns.
constexpr char kExitStatus[] = R"(exit status: 0 success; 1 a call the server refused, or a local failure (a file,
a write error); 2 a command line that cannot be read; 3 the server cannot be
reached or the connection was lost; 4 --timeout passed.)";

// Messages as they were captured off the wire, one after the other.
void Decode(Context& ctx, const Args& command, Result& result);

// The commands: one entry each, with its usage, its help and its JSON form.
const std::vector<CommandSpec>& Commands() {
    // Built once and kept for the life of the program, so the pointers Find returns stay valid and
    // can be compared. An entry has either a run function, called with the context, or nullptr
    // there and a direct function that reads its own options. Usage splits the usage text at its
    // newlines and cuts the help at its first ";", so both characters have a meaning in these
    // strings. The last entry uses R"j( because its JSON contains )" and would end a plain raw
    // string early.
    static const std::vector<CommandSpec> commands = {
        {"version", "version", "the library's version, and whether the server speaks it (no login)",
         R"({"library": "6.6.6.430", "server": "127.0.0.1:39421", "compatible": true})", Version},
        {"ping", "ping [COUNT]", "COUNT round trips to the server (10), with their times",
         R"({"server": ..., "connect_ms": 1.25, "round_trips": 10, "min_us": ..., "median_us": ..., "mean_us": ..., "p99_us": ..., "max_us": ...})",
         Ping},
        {"time", "time", "the server's clock",
         R"({"server_time": "2026-01-01T00:00:00Z", "seconds": 1767225600, "offset_s": 0})", Time},
        {"whoami", "whoami", "this login as the server knows it",
         R"({"user": ..., "application": "zrz", "group": ..., "connection": 3, "client": 289, "program": ...})",
         WhoAmI},
        {"clients", "clients", "the connected clients",
         R"({"columns": ["connection", "client", "user", "application", "group", "program", "login", "self"], "rows": [[3, 289, "e2e", "zrz", "", "zrz", 0, true]]})",
         Clients},
        {"kill", "kill CONNECTION", "close another client's connection", R"({"closed": 4})", Kill},
        {"services", "services", "the server's service names",
         R"({"count": 7, "columns": ["service"], "rows": [["records"], ...]})", Services},
        {"stats", "stats", "the store's figures", R"({"uptime": 12, "connections": 1, ..., "store": "memory"})", Stats},
        {"param", "param get NAME\nparam set NAME VALUE", "read or set a server parameter", R"({"NAME": "VALUE"})",
         Param},
        {"sql", "sql STATEMENT...",
         "run one SQL statement (the rest of the line) and print every row of its result; a result the server "
         "keeps only in part (over 10,000 rows or 16 MiB) is read on in pages when the statement is a query "
         "(SELECT or VALUES), else the rows shown are reported as not all (exit 1)",
         R"({"columns": ["a", "b"], "rows": [[1, "one"], [null, {"hex": "00ff"}]], "complete": true}; without columns {"result": "2 changes"})",
         Sql},
        {"db", "db create NAME [KEYLEN]\ndb drop NAME",
         "create a database whose records begin with a key of KEYLEN bytes (1 to 1024, default 8), or drop one "
         "(other clients of the same group are removed first)",
         R"({"created": "NAME", "key_length": 8}, {"dropped": "NAME"})", Database},
        {"record",
         "record put DB KEY VALUE\nrecord get DB KEY\nrecord del DB KEY\nrecord list DB\nrecord import DB FILE\n"
         "record export DB FILE",
         "records of database DB (put makes it if missing); the KEY is padded with NUL bytes to the key length. "
         "KEY and VALUE are texts, hex with --hex, or the bytes of a file as @FILE (@@ for a text beginning "
         "with @). put --replace overwrites. list walks the records in key order. export writes one record a "
         "line (FILE, or - standard output): KEY tab VALUE with \\t \\n \\r \\\\ and \\xHH escapes, or JSON "
         "lines with --json; import reads either form",
         R"({"stored": "KEY", "bytes": 17, "replaced": false}, {"key": ..., "value": ...}, {"deleted": ...}, {"columns": ["key", "value"], "rows": [["alice", "likes tea"]]}, {"database": ..., "stored": 200, "replaced": 0}, {"database": ..., "exported": 200, "file": ...})",
         Record},
        {"blob", "blob put FILE\nblob get NUMBER FILE\nblob del NUMBER",
         "store a file as a blob (- standard input), in pieces of 1 MiB; fetch a blob into a file (- standard "
         "output); delete one",
         R"({"blob": 5, "bytes": 5000000}, {"deleted": 5})", Blob},
        {"archive", "archive", "archive the store in the server's data folder (an admin account)",
         R"({"archive": "zurireziz-20260101-000000.archive"})", Archive},
        {"restore", "restore NAME", "replace the whole store by an archive of the server's folder (an admin account)",
         R"({"restored": "NAME"})", Restore},
        {"decode", "decode FILE", "print the messages in a file of captured wire bytes, or of a pcapng or pcap capture (offline)",
         R"({"columns": ["direction", "opcode", "name", "length", "status", "text"], "rows": [["request", 105, "Handshake", 56, 0, "..."], ...]})",
         Decode},
        {"proxy", "proxy --listen ADDR --to ADDR [--capture FILE] [--keep-secrets] [--quiet] [faults]",
         "forward connections to a server byte for byte, one line per exchange, a pcapng capture, faults on "
         "chosen exchanges (zrz proxy --help lists them; Linux only)",
         R"({"time": "12:00:00.000100", "connection": 1, "opcode": 4, "name": "FindRec", ..., "status": 0, "statusName": "ResultOk", "requestBytes": 64, "replyBytes": 69, "roundTripUs": 85} a line per exchange)",
         nullptr, ProxyCommand},
        {"capture", "capture stats FILE\ncapture diff A B",
         "figures of a capture per entry point and connection; the first difference between two captured "
         "sessions (exit 0 the same, 1 different)",
         R"j({"same": false, "where": "conversation 1 exchange 9 (FindRec)", "field": "request.param2", "a": "0", "b": "1"})j",
         nullptr, CaptureCommand},
    };
    return commands;
}

const CommandSpec* Find(const std::string& name) {
    for (const CommandSpec& spec : Commands()) {
        if (name == spec.name) return &spec;
    }
    // Null is an ordinary answer, also for "help", which has no entry in the table; callers test
    // for it.
    return nullptr;
}

// A text in lines of at most width columns, each after indent.
std::string Wrapped(const std::string& text, std::size_t width, const std::string& indent) {
    // Words are gathered in line until the next one would pass width, the joining blank included.
    // With width 10, "alpha beta gamma" gives "alpha beta", exactly 10 columns, and then "gamma".
    // The indent is not counted, and a word longer than width gets a line of its own, unbroken.
    std::string out, line;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find(' ', from);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(from, end - from);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += indent + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        // Steps over the blank; after the last word this is size() + 1, which ends the loop.
        from = end + 1;
    }
    // The last line is still waiting in line when the loop ends. An empty text gives an empty
    // result, without a newline.
    return line.empty() ? out : out + indent + line + "\n";
}

std::string Usage() {
    std::string text =
        "usage: zrz [options] command [arguments]\n       zrz [options] -f FILE | -\n"
        "       zrz [options]                (on a terminal: commands typed one a line)\n\n";
    text += std::string(kOptions) + "\n\ncommands:\n";
    for (const CommandSpec& spec : Commands()) {
        // The usage lines, and what the command does up to its first ";".
        const std::string usage = spec.usage;
        // After the last newline find returns npos, which min turns into the size. For "kill
        // CONNECTION", 15 characters, end is 15 and from becomes 16, so the loop stops after one
        // line.
        for (std::size_t from = 0; from < usage.size();) {
            const std::size_t end = std::min(usage.find('\n', from), usage.size());
            text += "  " + usage.substr(from, end - from) + "\n";
            from = end + 1;
        }
        const std::string help = spec.help;
        // Without a ";" find returns npos and substr takes the whole help. The width of 72 and the
        // indent of 6 come to the 78 columns that CommandHelp uses.
        text += Wrapped(help.substr(0, help.find(';')), 72, "      ");
    }
    text += "  help [COMMAND]\n      this help, or one command's with its JSON form\n\n";
    return text + kExitStatus;
}

std::string CommandHelp(const CommandSpec& spec) {
    std::string text = "usage:\n";
    const std::string usage = spec.usage;
    for (std::size_t from = 0; from < usage.size();) {
        const std::size_t end = std::min(usage.find('\n', from), usage.size());
        text += "  zrz " + usage.substr(from, end - from) + "\n";
        from = end + 1;
    }
    // The help strings in the table have no full stop at their end, so it is added here before
    // wrapping. Unlike in Usage, the text is shown whole, past its first ";".
    return text + "\n" + Wrapped(std::string(spec.help) + ".", 78, "") + "\n--json: " + spec.json;
}

// The help as text, or with --json and the others the command table: name,
// usage lines, what it does and its JSON form (as text).
void Help(const Args& args, Format format) {
    args.AtMost(1);
    const CommandSpec* spec = args.words.empty() ? nullptr : Find(args.words[0]);
    // RunCommand turns this into the usage exit status, so asking for help on an unknown command
    // does not count as success.
    if (!args.words.empty() && !spec) throw UsageError("help: no command " + args.words[0]);
    if (format == Format::Table) {
        Write((spec ? CommandHelp(*spec) : Usage()) + "\n");
        return;
    }
    Result result(format);
    result.Table({"command", "usage", "help", "json"});
    for (const CommandSpec& each : Commands()) {
        // Comparing addresses works because Find returns a pointer into the same static table.
        // Without a name each command gets a row, with one only its own.
        if (!spec || spec == &each) result.Row({Text(each.name), Text(each.usage), Text(each.help), Text(each.json)});
    }
    result.Finish();
}

// What the command line or a script line holds besides the options.
struct Line {
    // The command's name comes first, its arguments after it. Empty when only options were given.
    std::vector<std::string> words;
    bool help = false, version = false;
    // Empty means no -f; the value "-" stands for standard input, as RunScript reads it.
    std::string file;        // -f
    // Lets RunLine refuse these options on a script line, where the connection and login are
    // shared by all lines.
    bool setsLogin = false;  // --server, --user or --group given
};

bool Flag(const std::string& word, const char* name, const char* shortName = nullptr) {
    // shortName is null for options that have only a long form, so it is tested before the
    // comparison.
    return word == name || (shortName && word == shortName);
}

const CommandSpec* Find(const std::string& name);

// Reads the options among the words, anywhere, into options; the other words
// are the command's. The words after a command of its own options are all
// its own.
Line ParseWords(const std::vector<std::string>& words, Options& options) {
    Line line;
    bool ended = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string word = words[i];
        // With one word collected, that word is the command. If it has a direct function, reading
        // stops here: in "--json proxy --quiet" the first option is taken and --quiet is passed on
        // to the command, as is a later --help.
        if (line.words.size() == 1) {
            const CommandSpec* spec = Find(line.words[0]);
            if (spec && spec->direct) ended = true;
        }
        // "-" alone, "-5" and words after -- are no options.
        if (ended || word.size() < 2 || word[0] != '-' || std::isdigit(static_cast<unsigned char>(word[1]))) {
            line.words.push_back(word);
            continue;
        }
        if (word == "--") {
            // The first -- is dropped. A second one arrives with ended set and is kept as an
            // ordinary word.
            ended = true;
            continue;
        }
        std::string value;
        bool hasValue = false;
        const std::size_t equals = word.find('=');
        // Splits at the first "=" only, so a value may hold more of them: "--group=a=b" gives
        // "--group" and "a=b". Short options are not split; "-s=x" ends as an unknown option.
        if (word.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            value = word.substr(equals + 1);
            word.erase(equals);
            hasValue = true;
        }
        // Gives the value after "=" or else takes the next word by moving i, so that the loop does
        // not read it again. The next word is taken even if it begins with a dash. An empty value
        // after "=" counts as given, which is why hasValue is kept apart from value.
        auto next = [&]() -> std::string {
            if (hasValue) return value;
            if (i + 1 >= words.size()) throw UsageError(word + " needs a value");
            return words[++i];
        };
        auto noValue = [&] {
            if (hasValue) throw UsageError(word + " takes no value");
        };
        if (Flag(word, "--server", "-s")) {
            options.server = next();
            line.setsLogin = true;
        } else if (Flag(word, "--user", "-u")) {
            options.user = next();
            line.setsLogin = true;
        } else if (Flag(word, "--group", "-g")) {
            options.group = next();
            line.setsLogin = true;
        } else if (Flag(word, "--json", "-j")) {
            // The comma runs the check first: "--json=x" throws before the format is changed. The
            // format options share one field, so the last one given wins.
            noValue(), options.format = Format::Json;
        } else if (Flag(word, "--csv")) {
            noValue(), options.format = Format::Csv;
        } else if (Flag(word, "--tsv")) {
            noValue(), options.format = Format::Tsv;
        } else if (Flag(word, "--hex")) {
            noValue(), options.hex = true;
        } else if (Flag(word, "--replace")) {
            noValue(), options.replace = true;
        } else if (Flag(word, "--max-rows")) {
            const std::string text = next();
            const std::int32_t rows = Integer(text, "--max-rows");
            if (rows < 0) throw UsageError("--max-rows must be 0 or more");
            options.maxRows = rows;
        } else if (Flag(word, "--timeout")) {
            const std::string text = next();
            char* end = nullptr;
            const double seconds = std::strtod(text.c_str(), &end);
            // *end is set when text follows the number, as in "5s". The negated comparison also
            // refuses NaN, which a plain seconds < 0 would let through, and the upper bound
            // refuses infinity.
            if (text.empty() || *end || !(seconds >= 0) || seconds > 1e6) {
                throw UsageError("--timeout must be a number of seconds: " + text);
            }
            options.timeout = seconds;
        } else if (Flag(word, "--on-error")) {
            const std::string text = next();
            if (text != "stop" && text != "continue") throw UsageError("--on-error: stop or continue, not " + text);
            options.stopOnError = text == "stop";
        } else if (Flag(word, "--file", "-f")) {
            line.file = next();
        } else if (Flag(word, "--version", "-V")) {
            noValue(), line.version = true;
        } else if (Flag(word, "--help", "-h")) {
            noValue(), line.help = true;
        } else {
            // Short options cannot be joined: "-jh" matches no name and ends here.
            throw UsageError("unknown option " + word);
        }
    }
    return line;
}

void PrintFailure(const std::string& where, const std::string& message, const std::string& hint) {
    // Messages go to stderr, so output sent into a file or a pipe holds results only. where is
    // empty or ends in ": ", as in "zrz: jobs:3: a quote is not closed".
    std::fprintf(stderr, "zrz: %s%s\n", where.c_str(), message.c_str());
    if (!hint.empty()) std::fprintf(stderr, "  hint: %s\n", hint.c_str());
    std::fflush(stderr);
}

// Runs one command; its exit status. `where` names the script line.
int RunCommand(Context& ctx, const std::vector<std::string>& words, const std::string& where) {
    // Made before the try block so that the handlers below can still finish it with the error, or
    // silence it.
    Result result(ctx.options.format);
    const bool json = ctx.options.format == Format::Json;
    // Reports a failure twice over: in JSON as fields of the command's own object, and in every
    // format as a message on stderr. failure is null for errors that carry no result code, and
    // then only "error" is written.
    auto fail = [&](int status, const std::string& message, const Failure* failure) {
        if (json) {
            result.Field("error", Text(message));
            if (failure) {
                result.Field("code", Number(failure->code));
                const char* name = ZrResultName(failure->code);
                // A code without a name gives null, beside the number in "code".
                result.Field("name", name ? Text(name) : Null());
                if (!failure->said.empty()) result.Field("message", TextOrBytes(failure->said));
                if (!failure->hint.empty()) result.Field("hint", Text(failure->hint));
            }
        }
        // The output is finished and flushed before the message goes to stderr. If writing fails
        // here, that second error is dropped and the caller still gets the status of the first
        // one.
        try {
            if (status != kExitUsage || json) result.Finish(false);
            FlushOutput();
        } catch (const WriteError&) {
        }
        PrintFailure(where, message, failure ? failure->hint : "");
        return status;
    };
    try {
        // words must not be empty; Main and RunLine check this before they call.
        Args args{words[0], std::vector<std::string>(words.begin() + 1, words.end())};
        // Handled ahead of the table, where help has no entry.
        if (args.command == "help") {
            Help(args, ctx.options.format);
            FlushOutput();
            return kExitOk;
        }
        const CommandSpec* spec = Find(args.command);
        if (!spec) throw UsageError("unknown command " + args.command + " (zrz help lists them)");
        if (spec->direct) {
            // A direct command does its own printing, so result is silenced. It gets all the
            // words, its own name first, and its return value is used as the exit status; no
            // watchdog is armed for it.
            result.Silent();
            return spec->direct(words, json);
        }
        // The time limit covers run alone. Each handler below disarms too, since an exception
        // skips the call after run, and a watchdog left armed would reach into the next command of
        // a script.
        ArmWatchdog(ctx.options.timeout);
        spec->run(ctx, args, result);
        DisarmWatchdog();
        // Finishing and flushing stay inside the try block: a write error at this point has to
        // give kExitFailed and not kExitOk.
        result.Finish();
        FlushOutput();
        return kExitOk;
    } catch (const UsageError& error) {
        DisarmWatchdog();
        result.Silent();
        // The hint is given only for a command that exists, because help for an unknown one would
        // fail in turn.
        PrintFailure(where, error.what(), words.empty() || !Find(words[0]) ? "" : "zrz help " + words[0]);
        return kExitUsage;
    } catch (const Failure& failure) {
        DisarmWatchdog();
        const int status = ExitStatusOf(failure.code);
        // A connection that is gone stays gone: the next command connects anew.
        if (status == kExitConnection) ctx.session.reset();
        return fail(status, failure.what(), &failure);
    } catch (const WriteError& error) {
        DisarmWatchdog();
        // No error object is attempted here, even in JSON: the output itself is what failed.
        result.Silent();
        PrintFailure(where, error.what(), "");
        return kExitFailed;
    } catch (const std::exception& error) {
        DisarmWatchdog();
        return fail(kExitFailed, error.what(), nullptr);
    }
}

// The words of a script line: blanks separate them, '...' and "..." quote
// (\" and \\ within double quotes), a backslash outside quotes takes the
// next character as it is, and # begins a comment. ends[i] is where word i
// ends in the line. False for an unterminated quote.
bool SplitLine(const std::string& line, std::vector<std::string>& words, std::vector<std::size_t>& ends) {
    words.clear();
    ends.clear();
    std::size_t at = 0;
    for (;;) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        // The # is looked for only where a word would begin, so "a#b" stays one word while "a #b"
        // is "a" and a comment. A line of blanks or of a comment alone leaves words empty and
        // returns true.
        if (at >= line.size() || line[at] == '#') return true;
        std::string word;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') {
            const char c = line[at++];
            if (c == '\'') {
                const std::size_t close = line.find('\'', at);
                if (close == std::string::npos) return false;
                // Quoted parts join whatever touches them: a'b c'd is the one word "ab cd". A pair
                // of quotes with nothing inside gives an empty word, which is still pushed.
                word += line.substr(at, close - at);
                at = close + 1;
            } else if (c == '"') {
                for (;;) {
                    if (at >= line.size()) return false;
                    const char d = line[at++];
                    if (d == '"') break;
                    // Only these two escapes are undone within double quotes. Any other backslash
                    // is kept, so "\n" stays a backslash and an n.
                    if (d == '\\' && at < line.size() && (line[at] == '"' || line[at] == '\\')) {
                        word += line[at++];
                    } else {
                        word += d;
                    }
                }
            } else if (c == '\\' && at < line.size()) {
                word += line[at++];
            } else {
                // A backslash that is the last character of the line also comes here and is kept.
                word += c;
            }
        }
        words.push_back(word);
        // The position is past any closing quote, so RunLine can cut the line as typed right
        // behind a word.
        ends.push_back(at);
    }
}

// An option whose value is the next word.
bool TakesValue(const std::string& word) {
    static const char* const options[] = {"--server",   "-s",        "--user",     "-u",     "--group", "-g",
                                          "--max-rows", "--timeout", "--on-error", "--file", "-f"};
    // Only the exact word matches. "--server=x" does not, which is right because its value is not
    // in the next word.
    return std::find(std::begin(options), std::end(options), word) != std::end(options);
}

// Runs one line of a script or of the terminal; its exit status.
int RunLine(Context& ctx, const std::string& text, const std::string& where) {
    std::vector<std::string> words;
    std::vector<std::size_t> ends;
    if (!SplitLine(text, words, ends)) {
        PrintFailure(where, "a quote is not closed", "");
        return kExitUsage;
    }
    if (words.empty()) return kExitOk;
    // ParseWords writes straight into ctx.options, so a copy is kept: options on a line hold for
    // that line only.
    const Options saved = ctx.options;
    int status = kExitOk;
    try {
        // An sql line keeps its statement as typed, quotes and all.
        std::vector<std::string> optionWords = words;
        std::string statement;
        // Looks for sql as the command, past any options before it. For "--max-rows 5 sql select
        // 'a b'" the 5 is skipped as a value, the option words end with sql, and the statement is
        // " select 'a b'". Options therefore have to stand before sql, since everything after it
        // belongs to the statement.
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (words[i] == "sql") {
                optionWords.assign(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                statement = text.substr(ends[i]);
                break;
            }
            // The first word that is no option is the command, so a later "sql", as in "record get
            // sql 1", is an ordinary argument.
            if (words[i].empty() || words[i][0] != '-') break;
            if (TakesValue(words[i])) ++i;
        }
        Line line = ParseWords(optionWords, ctx.options);
        // The script runs on one connection and login, so a line may not change them, nor start
        // another script.
        if (line.setsLogin || !line.file.empty() || line.version) {
            throw UsageError("--server, --user, --group, --file and --version belong on zrz's command line");
        }
        if (line.help) line.words.insert(line.words.begin(), "help");
        // Added after ParseWords, so dashes in the statement are not read as options. It becomes a
        // single argument, with its blanks and quotes.
        if (!statement.empty()) line.words.push_back(statement);
        if (!line.words.empty()) status = RunCommand(ctx, line.words, where);
    } catch (const UsageError& error) {
        PrintFailure(where, error.what(), "");
        status = kExitUsage;
    }
    // Also reached after a UsageError, which may come when ParseWords has already stored some of
    // the line's options.
    ctx.options = saved;
    return status;
}

// Commands one a line, on one connection and one login.
int RunScript(Context& ctx, const std::string& path) {
    std::FILE* file = path == "-" ? stdin : OpenFile(path, "rb");
    if (!file) {
        PrintFailure("", "cannot read " + path + ": " + std::strerror(errno), "");
        return kExitFailed;
    }
    int status = kExitOk;
    std::size_t number = 0;
    // Lines count from 1, and blank and comment lines count too, so the number in a message
    // matches the one an editor shows.
    for (std::string text; ReadLine(file, text);) {
        ++number;
        const int ran =
            RunLine(ctx, text, (path == "-" ? std::string("-") : path) + ":" + std::to_string(number) + ": ");
        // Keeps the first failure: with --on-error continue, lines that end in 0, 1, 2 and 0 give
        // the script the status 1.
        if (ran != kExitOk && status == kExitOk) status = ran;
        // A lost connection or a timeout ends the script even with --on-error continue.
        if (ran != kExitOk && (ctx.options.stopOnError || ran == kExitConnection || ran == kExitTimeout)) break;
    }
    // stdin was not opened here and is left open.
    if (file != stdin) std::fclose(file);
    return status;
}

// The terminal: a prompt, history where the system keeps one, help, \q.
int RunInteractive(Context& ctx) {
    std::fprintf(stderr, "zrz %s on %s; help lists the commands, \\q ends\n", LibraryVersion().c_str(),
                 ctx.options.server.c_str());
    std::vector<std::string> words = {"help",   "put",    "get",       "del",        "list",     "import",
                                      "export", "create", "drop",      "set",        "--json",   "--csv",
                                      "--tsv",  "--hex",  "--replace", "--max-rows", "--timeout"};
    // The command names come from the table; the subcommands and options above are listed by hand
    // and need an entry when one is added.
    for (const CommandSpec& spec : Commands()) words.emplace_back(spec.name);
    int status = kExitOk;
    for (std::string text; ReadInteractive("zrz> ", text, words);) {
        const std::size_t from = text.find_first_not_of(" \t");
        if (from == std::string::npos) continue;
        // Only the test for leaving uses the trimmed text. RunLine gets the line as typed and
        // skips the blanks itself.
        const std::string trimmed = text.substr(from, text.find_last_not_of(" \t") + 1 - from);
        if (trimmed == "\\q" || trimmed == "quit" || trimmed == "exit") break;
        // Unlike a script, the session goes on after a failure and ends with the status of its
        // last line. Blank lines are passed over above and do not change it.
        status = RunLine(ctx, text, "");
    }
    return status;
}

int Main(const std::vector<std::string>& arguments) {
    Context ctx;
    // The environment is read before the arguments, so an option on the command line overrides it.
    // An empty ZURIREZIZ_SERVER is ignored and leaves the default, while an empty ZURIREZIZ_USER
    // is taken as it is.
    if (const char* user = std::getenv("ZURIREZIZ_USER")) ctx.options.user = user;
    if (const char* server = std::getenv("ZURIREZIZ_SERVER"); server && *server) ctx.options.server = server;
    Line line;
    try {
        line = ParseWords(arguments, ctx.options);
    } catch (const UsageError& error) {
        PrintFailure("", error.what(), "zrz --help lists the options");
        return kExitUsage;
    }
    // Answered before anything else is looked at, so a command on the same line is not run.
    if (line.version) {
        try {
            Write("zrz " + LibraryVersion() + "\n");
            FlushOutput();
            return kExitOk;
        } catch (const std::exception& error) {
            PrintFailure("", error.what(), "");
            return kExitFailed;
        }
    }
    // "zrz --help sql" becomes "help sql". A bare --help becomes the word help, which also keeps
    // it from starting the interactive mode below.
    if (line.help) line.words.insert(line.words.begin(), "help");
    if (!line.file.empty() || (line.words.size() == 1 && line.words[0] == "-")) {
        if (!line.file.empty() && !line.words.empty()) {
            PrintFailure("", "-f FILE runs the commands of FILE: no command besides it", "");
            return kExitUsage;
        }
        return RunScript(ctx, line.file.empty() ? "-" : line.file);
    }
    if (line.words.empty()) {
        // Without a command, only a terminal gets the prompt. A pipe has to be asked for with "-",
        // so a forgotten command is reported and not taken as an empty script.
        if (StandardInputIsTerminal()) return RunInteractive(ctx);
        PrintFailure("", "no command", "zrz --help lists them; zrz - reads them from standard input");
        return kExitUsage;
    }
    return RunCommand(ctx, line.words, "");
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    // Binary mode keeps the bytes as they are where text mode would translate line ends. The whole
    // file is held in memory, and a failure to open it reaches the user through RunCommand's
    // handler for std::exception.
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Messages as they were captured off the wire, one after the other.
void Decode(Context& ctx, const Args& command, Result& result) {
    command.AtMost(1);
    const std::vector<std::uint8_t> bytes = ReadFile(command.At(0, "FILE"));
    const bool text = ctx.options.format == Format::Table;
    // The plain format prints each message as soon as it is described; the others collect rows
    // under these columns.
    if (!text) result.Table({"direction", "opcode", "name", "length", "status", "text"});
    // Shared by both kinds of input, so a message reads the same from a capture and from raw
    // bytes. before is put in front of the description and holds the time for captures in the
    // plain format.
    auto show = [&](const zr::wire::MessageHeader& header, const std::uint8_t* payload, std::size_t size, bool reply,
                    const std::string& before) {
        const std::string described = before + zr::wire::DescribeMessage(header, payload, size, reply);
        if (text) {
            Write(described);
        } else {
            const char* name = zr::wire::OpcodeName(header.opcode);
            result.Row({Text(reply ? "reply" : "request"), Number(header.opcode), name ? Text(name) : Null(),
                        Number(header.length), reply ? Number(header.status) : Null(), TextOrBytes(described)});
        }
    };
    // A pcapng or pcap capture: its conversations, each message with its time.
    if (zr::wire::LooksLikeCapture(bytes.data(), bytes.size())) {
        ForEachCapturedMessage(bytes, [&](const std::string& heading, const zr::wire::Message& m, bool reply) {
            if (text && !heading.empty()) Write(heading + "\n");
            // Size 0 stands for a conversation without messages: its heading has been written and
            // there is nothing more to show.
            if (m.size == 0) return;
            // Too few bytes for a header, so there is no opcode or length to describe. The plain
            // format tells the size; the others give no row.
            if (m.size < zr::wire::kHeaderSize) {
                if (text) Write(ClockText(m.firstUs) + " cut short: " + std::to_string(m.size) + " bytes\n");
                return;
            }
            show(m.header, m.Payload(), m.PayloadKept(), reply, text ? ClockText(m.firstUs) + " " : "");
            if (!m.complete && text) {
                Write("  (cut short: " + std::to_string(m.size) + " of " + std::to_string(m.Announced()) + " bytes)\n");
            }
        });
        return;
    }
    std::size_t at = 0;
    bool reply = false;
    // at never passes the end of bytes, so the unsigned subtraction cannot wrap.
    while (bytes.size() - at >= zr::wire::kHeaderSize) {
        zr::wire::MessageHeader header;
        // Copied out because a message may start at any offset, and a pointer cast could read it
        // unaligned.
        std::memcpy(&header, bytes.data() + at, sizeof header);
        // A length below the header's size is raised to it. This keeps the payload size below from
        // wrapping and moves at forward on each round, even for a length of 0.
        const std::size_t length = std::max<std::size_t>(header.length, sizeof header);
        const std::size_t payload = std::min(length, bytes.size() - at) - sizeof header;
        show(header, bytes.data() + at + sizeof header, payload, reply, "");
        // A message that announces more than is left takes the rest: with length 56 and 50 bytes
        // remaining, at moves by 50 and the loop ends.
        at += std::min(length, bytes.size() - at);
        reply = !reply;  // requests and replies take turns
    }
    // Fewer bytes than a header remain. They are reported, so a file cut off in the middle of a
    // header does not look complete.
    if (at < bytes.size()) {
        if (text) {
            Write("(" + std::to_string(bytes.size() - at) + " bytes left over, fewer than a header)\n");
        } else {
            result.Field("left_over", Number(static_cast<std::int64_t>(bytes.size() - at)));
        }
    }
}

}  // namespace
}  // namespace zrz

// What Main returns becomes the exit status of the process, as listed in kExitStatus.
int main(int argc, char** argv) { return zrz::Main(zrz::Arguments(argc, argv)); }
