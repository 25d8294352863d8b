// Views taken from a temporary would outlive its block: each case but
// "named" must fail to compile, and for the reason its test names (the
// deleted member). "named" is the same code on named owners, which must
// compile. The case is picked by defining ZR_CASE_<name>.
#include <string_view>

#include "zurireziz.hpp"

int ZrDangling(const zurireziz::Handle& db) {
    int total = 0;
#if defined(ZR_CASE_named)
    const zurireziz::Bytes statuses = db.GetStatuses().value();
    for (const StatusRecord& r : statuses.as<StatusRecord>()) total += r.connectionId;
    const zurireziz::Text version = db.GetServerParam("version").value();
    const zurireziz::Result<zurireziz::Text> param = db.GetServerParam("version");
    const zurireziz::SqlResult result = db.SqlGetResult().value();
    const zurireziz::Bytes keys = db.FindList("k", 1).value();
    std::string_view v = version.view();
    total += static_cast<int>(v.size() + param->view().size());
    for (const zurireziz::Row& row : result.Rows()) total += static_cast<int>(row.size());
    for (std::string_view key : keys.entries()) total += static_cast<int>(key.size());
    for (std::uint8_t byte : db.FindBlob(1).value()) total += byte;  // the range-for keeps the Bytes
    for (const zurireziz::Block& record : db.Records(1)) total += record ? 1 : 0;
#elif defined(ZR_CASE_statuses)
    for (const StatusRecord& r : db.GetStatuses().value().as<StatusRecord>()) total += r.connectionId;
#elif defined(ZR_CASE_version)
    std::string_view v = db.GetServerParam("version").value().view();
    total += static_cast<int>(v.size());
#elif defined(ZR_CASE_arrow)
    std::string_view v = db.GetServerParam("version")->view();
    total += static_cast<int>(v.size());
#elif defined(ZR_CASE_rows)
    for (const zurireziz::Row& row : db.SqlGetResult().value().Rows()) total += static_cast<int>(row.size());
#elif defined(ZR_CASE_entries)
    for (std::string_view key : db.FindList("k", 1).value().entries()) total += static_cast<int>(key.size());
#elif defined(ZR_CASE_begin)
    const std::uint8_t* first = db.FindBlob(1).value().begin();
    total += *first;
#elif defined(ZR_CASE_walk)
    (void)db;
    for (const zurireziz::Block& record : zurireziz::Handle().Records(1)) total += record ? 1 : 0;
#else
#error "no such case"
#endif
    return total;
}
