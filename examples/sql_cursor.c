/*
 * SQL with a cursor, in C: a table of the example's own, rows put in, the
 * result read whole and then two rows at a time through a cursor.
 *
 * SqlOperation runs one statement and keeps its result as the connection's
 * current one; SqlGetResultText gives it as one text, SqlGetResult as its
 * column line and its rows; CursorCreate opens a cursor over a copy of it and
 * CursorOperation fetches from there until the server answers
 * ServerEndOfData.
 */
#include "example.h"

/* Runs one statement and prints its result text. */
static void Run(int32_t handle, const char* sql) {
    void* text = NULL;
    printf("sql> %s\n", sql);
    ExampleCheck(SqlOperation(handle, sql, 0), "SqlOperation");
    ExampleCheck(SqlGetResultText(handle, &text), "SqlGetResultText");
    printf("%s", (const char*)text);
    FreePtr(text);
}

int main(int argc, char** argv) {
    ExampleArgs args;
    if (ExampleArguments(argc, argv, &args)) return 2;
    int32_t handle = -1;
    ExampleCheck(CreateDbHandler(&handle), "CreateDbHandler");
    UserParams block;
    ExampleLoginBlock(&block, &args, "example_sql_cursor");
    const int32_t login = InitUserEx(handle, &block); /* connects to the block's address */
    ExampleWipe(&block);
    ExampleCheck(login, "InitUserEx");
    printf("logged in at %s\n", args.address);

    char table[64], sql[256];
    ExampleUniqueName(table, sizeof table, "planets");
    snprintf(sql, sizeof sql, "CREATE TABLE %s(name TEXT, moons INTEGER)", table);
    Run(handle, sql);
    snprintf(sql, sizeof sql,
             "INSERT INTO %s VALUES ('Mercury', 0), ('Venus', 0), ('Earth', 1), ('Mars', 2), ('Jupiter', 95)", table);
    Run(handle, sql);
    snprintf(sql, sizeof sql, "SELECT name, moons FROM %s ORDER BY moons DESC, name", table);
    Run(handle, sql);

    /* The same result as a column line and rows, each line ending in \n. */
    void* rows = NULL;
    int32_t rowBytes = 0;
    char* columns = NULL;
    ExampleCheck(SqlGetResult(handle, 0, 0, &rows, &rowBytes, &columns), "SqlGetResult");
    printf("columns: %s; %d bytes of rows\n", columns, (int)rowBytes);
    FreePtr(rows);
    FreePtr(columns);

    /* A cursor from the first row, two rows a fetch. */
    int32_t cursor = 0;
    ExampleCheck(CursorCreate(handle, 0, 2, 0, &cursor), "CursorCreate");
    int page = 0;
    for (;;) {
        void* fetched = NULL;
        const int32_t result = CursorOperation(handle, cursor, 0, 0, &fetched);
        if (result == ServerEndOfData) break;
        ExampleCheck(result, "CursorOperation");
        printf("page %d:\n%s", ++page, (const char*)fetched); /* the rows end with a NUL */
        FreePtr(fetched);
    }
    printf("%d pages, then %s\n", page, ExampleName(ServerEndOfData));
    ExampleCheck(CursorDrop(handle, cursor), "CursorDrop");

    snprintf(sql, sizeof sql, "DROP TABLE %s", table);
    Run(handle, sql);
    FreeDbHandler(handle);
    return page == 3 ? 0 : 1;
}
