// The C++ interface compiles on its own, under the strictest warnings a
// caller may use, with and without exceptions: this file is built with them
// and the checks it holds run at compile time.
#include "zurireziz.hpp"

#include <array>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace zurireziz;

static_assert(!std::is_copy_constructible_v<Handle> && !std::is_copy_assignable_v<Handle>);
static_assert(std::is_nothrow_move_constructible_v<Handle> && std::is_nothrow_move_assignable_v<Handle>);
static_assert(std::is_nothrow_move_constructible_v<Result<Bytes>>);
static_assert(std::is_base_of_v<std::runtime_error, Error>);
static_assert(sizeof(Block) == sizeof(void*), "a Block is a pointer and nothing more");
// Texts and containers become buffers; a char array counts as a text.
static_assert(std::is_convertible_v<const std::string&, ConstBuffer>);
static_assert(std::is_convertible_v<const std::vector<std::uint8_t>&, ConstBuffer>);
static_assert(std::is_convertible_v<const Bytes&, ConstBuffer>);
static_assert(std::is_convertible_v<std::array<char, 8>&, MutableBuffer>);
static_assert(std::is_convertible_v<char (&)[16], MutableBuffer>);
static_assert(!std::is_convertible_v<const std::vector<std::uint8_t>&, MutableBuffer>);
static_assert(!std::is_convertible_v<const std::string&, MutableBuffer>);

// Views come from named owners only; a temporary's would outlive its block.
template <class T, class = void>
struct CanView : std::false_type {};
template <class T>
struct CanView<T, std::void_t<decltype(std::declval<T>().view())>> : std::true_type {};
template <class T, class = void>
struct CanTakeRecords : std::false_type {};
template <class T>
struct CanTakeRecords<T, std::void_t<decltype(std::declval<T>().template as<StatusRecord>())>> : std::true_type {};
template <class T, class = void>
struct CanTakeRows : std::false_type {};
template <class T>
struct CanTakeRows<T, std::void_t<decltype(std::declval<T>().Rows())>> : std::true_type {};
template <class T, class = void>
struct CanPoint : std::false_type {};
template <class T>
struct CanPoint<T, std::void_t<decltype(std::declval<T>().operator->())>> : std::true_type {};
static_assert(CanView<const Bytes&>::value && !CanView<Bytes>::value && !CanView<const Bytes&&>::value);
static_assert(CanView<const Text&>::value && !CanView<Text>::value);
static_assert(CanTakeRecords<const Bytes&>::value && !CanTakeRecords<Bytes>::value);
static_assert(CanTakeRows<const SqlResult&>::value && !CanTakeRows<SqlResult>::value);
static_assert(CanPoint<Result<Text>&>::value && !CanPoint<Result<Text>>::value);
// value() of a temporary Result is the value itself, not a reference into it.
static_assert(std::is_same_v<decltype(std::declval<Result<Bytes>>().value()), Bytes>);

}  // namespace

// Every buffer form once, so that the constructor templates are compiled.
int ZrCppHeaderBuffers() {
    const std::string text = "text";
    const std::vector<std::uint8_t> bytes(3);
    std::array<char, 8> record = {};
    char array[16] = {};
    const ConstBuffer sent[] = {ConstBuffer(text), ConstBuffer(bytes), ConstBuffer("abc"), ConstBuffer(array),
                                ConstBuffer(bytes.data(), bytes.size())};
    const MutableBuffer kept[] = {MutableBuffer(record), MutableBuffer(array)};
    int total = 0;
    for (const ConstBuffer& buffer : sent) total += buffer.size;
    for (const MutableBuffer& buffer : kept) total += buffer.size;
    const Result<int> value = 1;
    return total + value.value_or(0);  // 4 + 3 + 3 + 0 + 3 + 8 + 16 + 1
}

// The walks and views once, so that their templates are compiled.
int ZrCppHeaderWalks(const Handle& db, const Bytes& list, const SqlResult& result) {
    int total = 0;
    for (const Block& record : db.Records(1, Order::Backward, OnFailure::Stop)) total += record ? 1 : 0;
    for (const SplitRecord& record : db.SplitRecords(1, 8)) total += static_cast<int>(record.rest.size());
    for (const Row& row : db.CursorRows(1)) total += static_cast<int>(row.size());
    for (std::string_view entry : list.entries()) total += static_cast<int>(entry.size());
    for (std::string_view text : list.texts(OnFailure::Stop)) total += static_cast<int>(text.size());
    for (const Row& row : result.Rows())
        for (const Field& field : row) total += static_cast<int>(field.str().size()) + (field.is_null() ? 1 : 0);
    total += static_cast<int>(result.Columns()[0].raw().size());
    static_assert(IsConnectionError(-20061) && IsServerRefusal(ServerNotFound) && IsArgumentError(ResultBadHandle) &&
                  IsMemoryError(ResultNoMemory) && IsBusy(ResultBusy) && CategoryOf(ResultOk) == Category::None);
    return total;
}
