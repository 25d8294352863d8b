#include "output.h"

#include <algorithm>
#include <cstdio>

namespace zrz {

Value Text(std::string text) { return Value{std::move(text), false}; }

Value Number(std::int64_t number) { return Value{std::to_string(number), true}; }

Value Decimal(double number, int places) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", places, number);
    return Value{text, true};
}

void Result::Field(std::string name, Value value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Result::Table(std::string name, std::vector<std::string> columns) {
    tableName_ = std::move(name);
    columns_ = std::move(columns);
}

void Result::Row(std::vector<Value> row) {
    row.resize(columns_.size());
    rows_.push_back(std::move(row));
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    out += escape;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

namespace {
std::string Json(const Value& value) { return value.number ? value.text : JsonString(value.text); }
}  // namespace

void Result::Print(bool json) const {
    if (json) {
        std::string out = "{";
        for (const auto& [name, value] : fields_) {
            if (out.size() > 1) out += ", ";
            out += JsonString(name) + ": " + Json(value);
        }
        if (!columns_.empty()) {
            if (out.size() > 1) out += ", ";
            out += JsonString(tableName_) + ": [";
            for (std::size_t r = 0; r < rows_.size(); ++r) {
                out += r ? ", {" : "{";
                for (std::size_t c = 0; c < columns_.size(); ++c) {
                    out += (c ? ", " : "") + JsonString(columns_[c]) + ": " + Json(rows_[r][c]);
                }
                out += "}";
            }
            out += "]";
        }
        std::printf("%s}\n", out.c_str());
        return;
    }
    std::size_t nameWidth = 0;
    for (const auto& field : fields_) nameWidth = std::max(nameWidth, field.first.size());
    for (const auto& [name, value] : fields_) {
        std::printf("%-*s  %s\n", static_cast<int>(nameWidth + 1), (name + ":").c_str(), value.text.c_str());
    }
    if (columns_.empty()) return;
    std::vector<std::size_t> widths(columns_.size());
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        widths[c] = columns_[c].size();
        for (const auto& row : rows_) widths[c] = std::max(widths[c], row[c].text.size());
    }
    auto line = [&](auto cell) {
        std::string out;
        for (std::size_t c = 0; c < columns_.size(); ++c) {
            const std::string text = cell(c);
            const bool right = !rows_.empty() && rows_[0][c].number;
            const std::string pad(widths[c] - std::min(widths[c], text.size()), ' ');
            out += (c ? "  " : "") + (right ? pad + text : text + pad);
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        std::printf("%s\n", out.c_str());
    };
    line([&](std::size_t c) { return columns_[c]; });
    line([&](std::size_t c) { return std::string(widths[c], '-'); });
    for (const auto& row : rows_) line([&](std::size_t c) { return row[c].text; });
    if (rows_.empty()) std::printf("(none)\n");
}

}  // namespace zrz
