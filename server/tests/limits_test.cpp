// What client SQL may reach and what one statement may cost: the functions
// and built-in tables the authorizer lets through, the schema changes it
// allows on a client's own tables, and the time, memory and size bounds of a
// statement, with a neighbour on the same worker served within the budget.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "wire_client.h"

namespace zrtest {
namespace {

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One worker, so that a slow statement and its neighbour share it.
class ClientSql : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new ServerProcess({"--account", "admin", "--workers", "1"});
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override { ASSERT_EQ(c.Login("admin"), 0); }

    // Runs one statement: its status and SqlGetResultText's text.
    std::pair<std::int32_t, std::string> Run(const std::string& sql) {
        const std::int32_t status = c.Call(Op(Opcode::SqlOperation), Texts({sql})).header.status;
        std::string text = Text(c.Call(Op(Opcode::SqlGetResultText)).payload);
        if (!text.empty() && text.back() == '\0') text.pop_back();
        return {status, text};
    }

    static ServerProcess* server;
    Client c{server->Port()};
};
ServerProcess* ClientSql::server = nullptr;

TEST_F(ClientSql, TheAuthorizerLetsThroughOnlyWhatTouchesValues) {
    ASSERT_EQ(Run("CREATE TABLE own(a, b, c)").first, 0);
    struct Case {
        const char* sql;
        std::int32_t status;
    };
    const Case cases[] = {
        // Functions that reach beyond a value, and SQLite's tables about the
        // server's own data and statements.
        {"SELECT fts3_tokenizer('simple')", ServerDenied},
        {"SELECT FTS3_Tokenizer('simple', x'0000000000000000')", ServerDenied},
        {"SELECT load_extension('libc.so.6')", ServerDenied},
        {"SELECT name, pgsize FROM dbstat", ServerDenied},
        {"SELECT * FROM DBSTAT('main')", ServerDenied},
        {"SELECT sql FROM sqlite_stmt", ServerDenied},
        {"SELECT name FROM pragma_function_list", ServerDenied},
        // Schema changes of a client's own table, but never to or of a
        // reserved name.
        {"ALTER TABLE own RENAME COLUMN b TO bee", 0},
        {"ALTER TABLE own DROP COLUMN c", 0},
        {"ALTER TABLE own ADD COLUMN d DEFAULT 4", 0},
        {"ALTER TABLE own RENAME TO mine", 0},
        {"ALTER TABLE mine RENAME TO zr_mine", ServerDenied},
        {"ALTER TABLE mine RENAME COLUMN a TO zr_a", ServerDenied},
        {"ALTER TABLE zr_accounts RENAME TO accounts", ServerDenied},
        {"ALTER TABLE Zr_Log ADD COLUMN x", ServerDenied},
        {"ALTER TABLE zr_records DROP COLUMN data", ServerDenied},
        // Comments after the statement; a second statement is still refused.
        {"SELECT a, bee, d FROM mine; -- the columns", 0},
        {"SELECT 1 /* one */ ; /* and nothing more", 0},
        {"SELECT 1; -- x\n SELECT 2", ServerMalformed},
        // Everyday functions and table-valued functions.
        {"SELECT json_extract('{\"a\": [1, 2]}', '$.a[1]'), upper('x'), abs(-1), date('2000-01-01')", 0},
        {"SELECT key, value FROM json_each('[10, 20]')", 0},
        {"SELECT count(*), group_concat(name) FROM sqlite_schema WHERE name = 'mine'", 0},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(Run(k.sql).first, k.status) << k.sql;
    }
    EXPECT_EQ(Run("SELECT a, bee, d FROM mine").second, "a\tbee\td\n(0 rows)\n");
    EXPECT_EQ(Run("SELECT 2 -- two").second, "2 -- two\n2\n(1 rows)\n");
}

// The functions the server puts in place of SQLite's own answer as SQLite's
// do: each expression is asked of the server and of SQLite itself.
TEST_F(ClientSql, BoundedFunctionsAnswerAsSqlitesOwn) {
    const char* const expressions[] = {
        "'abc' LIKE 'A_C'", "'abc' LIKE 'a%'", "'abc' LIKE '%c%'", "'abc' LIKE 'b%'", "'' LIKE '%'",
        "'' LIKE '_'", "'a%c' LIKE 'a\\%c' ESCAPE '\\'", "'abc' LIKE 'a\\%c' ESCAPE '\\'",
        "'ab' LIKE 'ab\\' ESCAPE '\\'", "'a_c' LIKE 'a__c' ESCAPE '_'", "'aXc' LIKE 'a%%%c'",
        "'\xc3\x84' LIKE '\xc3\xa4'", "'\xc3\xa9t\xc3\xa9' LIKE '_t_'", "NULL LIKE 'a'", "'a' LIKE NULL",
        "x'61' LIKE 'a'", "like('a%', 'abc')", "'mississippi' LIKE '%iss%ppi'", "'aaab' LIKE '%a%b'",
        "'abc' GLOB 'a[a-c]?'", "'aBc' GLOB 'a[^b]c'", "'abc' GLOB 'A*'", "'abc' GLOB 'a['", "'a]' GLOB 'a[]]'",
        "'a-' GLOB 'a[x-]'", "'b' GLOB '[^]a]'", "'abc' GLOB '*c'", "glob('*b*', 'abc')",
        "instr('h\xc3\xa9llo', 'l')", "instr('abc', '')", "instr('abc', 'd')", "instr(x'010203', x'0203')",
        "instr(NULL, 'a')", "instr(12345, 34)", "instr('\xc3\xa9\xc3\xa9', x'a9')",
        "replace('aaa', 'a', 'bb')", "replace('abc', '', 'x')", "replace('abcabc', 'bc', '')",
        "replace(NULL, 'a', 'b')", "replace(123, 2, 9)", "replace('aaaa', 'aa', 'a')",
        "trim('xxhixx', 'x')", "ltrim('xyhiyx', 'yx')", "rtrim('xyhiyx', 'yx')", "trim('hi', '')",
        "trim(NULL, 'x')", "trim('\xc3\xa9h\xc3\xa9', '\xc3\xa9')", "typeof(replace(1, 1, 1))",
    };
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    for (const char* e : expressions) {
        const std::string sql = std::string("SELECT quote(") + e + ")";
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
        ASSERT_EQ(sqlite3_step(s), SQLITE_ROW) << sql;
        const std::string expected = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
        const auto [status, text] = Run(sql);
        EXPECT_EQ(status, 0) << sql;
        EXPECT_EQ(text, "quote(" + std::string(e) + ")\n" + expected + "\n(1 rows)\n") << sql;
    }
    sqlite3_close(db);
}

// Statements that would run for minutes or take gigabytes: each stops with
// ServerSqlError and a message naming its limit, within the budget, while a
// neighbour on the same worker waits no longer than that.
TEST_F(ClientSql, OneStatementStaysWithinItsBudget) {
    const std::string longText = "printf('%.*c', 16000000, 'a')";
    const std::string run900 = "printf('%.*c', 900, '_')";
    struct Case {
        std::string sql;
        std::int32_t status;
        const char* says;  // in the result's text
    };
    const Case cases[] = {
        // One LIKE or GLOB call compares its pattern at every position.
        {"SELECT " + longText + " LIKE '%a' || " + run900 + " || 'x'", ServerSqlError, "time budget of 5 s"},
        {"SELECT " + longText + " GLOB '*a' || replace(" + run900 + ", '_', '?') || 'x'", ServerSqlError,
         "time budget of 5 s"},
        {"SELECT 'a' LIKE printf('%.*c', 1001, '%')", ServerSqlError, "pattern too complex"},
        // One trim whose set of characters is long.
        {"SELECT length(ltrim(printf('%.*c', 4000000, 'a'), printf('%.*c', 4000000, 'b') || 'a'))",
         ServerSqlError, "time budget of 5 s"},
        // Searches that SQLite makes by trial at every position answer at once.
        {"SELECT instr(" + longText + ", printf('%.*c', 8000000, 'a') || 'b')", 0, "\n0\n"},
        {"SELECT length(replace(" + longText + ", printf('%.*c', 8000000, 'a') || 'b', 'x'))", 0, "\n16000000\n"},
        // A loop of many quick steps.
        {"WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) SELECT count(*) FROM c", ServerSqlError,
         "time budget of 5 s"},
        // A row of many large computed values.
        {"SELECT " + [] {
             std::string columns;
             for (int i = 0; i < 40; ++i) columns += std::string(i ? ", " : "") + "randomblob(15000000)";
             return columns;
         }(),
         ServerSqlError, "more than its 256 MiB of memory"},
        {"SELECT " + [] {
             std::string columns;
             for (int i = 0; i < 501; ++i) columns += std::string(i ? ", " : "") + "1";
             return columns;
         }(),
         ServerSqlError, "too many columns"},
        {"SELECT randomblob(17000000)", ServerSqlError, "at most 16 MiB"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sql.substr(0, 120));
        Client neighbour(server->Port());
        ASSERT_EQ(neighbour.Login("admin"), 0);
        const auto start = std::chrono::steady_clock::now();
        std::pair<std::int32_t, std::string> result;
        std::thread slow([&] { result = Run(k.sql); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(neighbour.Call(Op(Opcode::GetServerTime)).header.status, 0);
        const auto waited = std::chrono::steady_clock::now() - asked;
        slow.join();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result.first, k.status);
        EXPECT_NE(result.second.find(k.says), std::string::npos) << result.second.substr(0, 200);
        EXPECT_LT(took, std::chrono::milliseconds(6500));
        EXPECT_LT(waited, std::chrono::milliseconds(6000));
    }
    // The connection and the server go on as before.
    EXPECT_EQ(Run("SELECT 'still here' LIKE 'still%'").second, "'still here' LIKE 'still%'\n1\n(1 rows)\n");
}

}  // namespace
}  // namespace zrtest
