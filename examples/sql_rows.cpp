// SQL rows, in C++: a table of the example's own with a value of every kind
// (text with a tab in it, an integer, a real, a blob, NULL), read back as
// rows and fields, then through a cursor two rows a fetch.
//
// The server writes each row as a line of tab-separated values with their
// escapes; zurireziz::Field undoes them and tells NULL, text and blob apart.
// A row is a view of the result it came from, so the result is kept in a
// variable of its own for as long as its rows are read.
#include <iostream>
#include <string>

#include "example.h"

namespace {

const char* KindName(zurireziz::Field::Kind kind) {
    switch (kind) {
        case zurireziz::Field::Kind::Null: return "NULL";
        case zurireziz::Field::Kind::Blob: return "blob";
        default: return "text";
    }
}

}  // namespace

int main(int argc, char** argv) {
    return ExampleRun(argc, argv, "example_sql_rows", [](const zurireziz::Handle& db) {
        char table[64];
        ExampleUniqueName(table, sizeof table, "rows");
        const std::string name = table;
        db.SqlOperation("CREATE TABLE " + name + "(id INTEGER, label TEXT, weight REAL, picture BLOB)").value();
        db.SqlOperation("INSERT INTO " + name +
                        " VALUES (1, 'first' || char(9) || 'tabbed', 1.5, x'cafe'), (2, 'second', NULL, NULL),"
                        " (3, 'back\\slash', 3.25, x''), (4, NULL, 4, x'00')")
            .value();

        db.SqlOperation("SELECT id, label, weight, picture FROM " + name + " ORDER BY id").value();
        const zurireziz::SqlResult result = db.SqlGetResult().value();  // the rows are views of it
        std::cout << "columns:";
        for (const zurireziz::Field& column : result.Columns()) std::cout << " " << column.str();
        std::cout << "\n";
        int rows = 0, nulls = 0;
        for (const zurireziz::Row& row : result.Rows()) {
            ++rows;
            std::cout << "row " << row[0].str() << ":";
            for (const zurireziz::Field& field : row) {
                nulls += field.is_null();
                std::cout << " " << KindName(field.kind()) << " (" << field.str().size() << " bytes, as sent "
                          << field.raw() << ")";
            }
            std::cout << "\n";
        }
        const bool decoded = rows == 4 && nulls == 3;

        // The same through a cursor: fetches of two rows until the end.
        const std::int32_t cursor = db.CursorCreate(0, 2).value();
        int fetched = 0;
        for (const zurireziz::Row& row : db.CursorRows(cursor)) {
            ++fetched;
            std::cout << "cursor row: id " << row[0].str() << ", label "
                      << (row[1].is_null() ? std::string("none") : row[1].str()) << "\n";
        }
        db.CursorDrop(cursor).value();
        db.SqlOperation("DROP TABLE " + name).value();
        std::cout << rows << " rows, " << nulls << " NULLs, " << fetched << " through the cursor\n";
        return decoded && fetched == 4 ? 0 : 1;
    });
}
