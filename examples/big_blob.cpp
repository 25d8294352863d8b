// A large blob, in C++: 64 MiB stored with NewBlob, fetched back with
// FindBlob and compared, each timed; then read again through a stream, piece
// by piece, as a program would that does not want it whole in memory.
#include <chrono>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <vector>

#include "example.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSize = std::size_t{64} << 20;
constexpr std::int32_t kDefaultArea = 13;  // the blob area every connection has

void Report(const char* what, Clock::time_point start, std::size_t bytes) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << std::fixed << std::setprecision(3) << what << ": " << seconds << " s, " << std::setprecision(1)
              << static_cast<double>(bytes) / (1 << 20) / seconds << " MiB/s\n";
}

}  // namespace

int main(int argc, char** argv) {
    return ExampleRun(argc, argv, "example_big_blob", [](const zurireziz::Handle& db) {
        std::vector<std::uint8_t> blob(kSize);
        for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
        std::cout << "storing " << (kSize >> 20) << " MiB\n";
        Clock::time_point start = Clock::now();
        const std::int32_t number = db.NewBlob(blob).value();
        Report("NewBlob", start, kSize);

        start = Clock::now();
        const zurireziz::Bytes back = db.FindBlob(number).value();  // one block, freed when it goes
        Report("FindBlob", start, back.size());
        const bool same = back.size() == blob.size() && std::memcmp(back.data(), blob.data(), blob.size()) == 0;
        std::cout << "blob " << number << " came back " << (same ? "byte for byte" : "CHANGED") << "\n";

        start = Clock::now();
        const std::int32_t stream = db.CreateBlobStream(kDefaultArea, number).value();
        std::size_t streamed = 0, pieces = 0;
        bool matches = true;
        zurireziz::Result<zurireziz::Bytes> piece = db.ReadBlobStream(stream);
        for (; piece; piece = db.ReadBlobStream(stream), ++pieces) {
            matches = matches && streamed + piece->size() <= blob.size() &&
                      std::memcmp(piece->data(), blob.data() + streamed, piece->size()) == 0;
            streamed += piece->size();
        }
        if (piece.code() != ServerEndOfData) (void)piece.value();  // a failure other than the end: thrown
        db.CloseBlobStream(stream).value();
        Report("ReadBlobStream", start, streamed);
        std::cout << "streamed " << (streamed >> 20) << " MiB in " << pieces << " pieces\n";

        db.DelBlob(number).value();
        std::cout << "deleted blob " << number << "\n";
        return same && matches && streamed == kSize ? 0 : 1;
    });
}
