// What a command prints: named facts and an optional table, as aligned text
// for people or as one JSON object for scripts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zrz {

struct Value {
    std::string text;
    bool number = false;
};

Value Text(std::string text);
Value Number(std::int64_t number);
Value Decimal(double number, int places);

class Result {
public:
    void Field(std::string name, Value value);
    // A table: its name in JSON, its columns, then rows of as many values.
    void Table(std::string name, std::vector<std::string> columns);
    void Row(std::vector<Value> row);

    void Print(bool json) const;

private:
    std::vector<std::pair<std::string, Value>> fields_;
    std::string tableName_;
    std::vector<std::string> columns_;
    std::vector<std::vector<Value>> rows_;
};

// A text as a JSON string, quotes included.
std::string JsonString(const std::string& text);

}  // namespace zrz
