/*
 * Turns what the test clients send into input files for the fuzzer, one per test. The free
 * functions at the end pass each connect, send and hang-up to a single Recorder, which is also a
 * gtest listener: it empties its buffer when a test starts and writes it out when the test ends.
 * Clients are told apart by address and mapped to slots. Without a folder in ZR_FUZZ_RECORD there
 * is no Recorder and the calls do nothing.
 */
#include "fuzz_record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>

namespace zrtest::record {
namespace {

// The fuzzer's limits: eight clients, chunks of at most 65,535 bytes. Sends
// larger than a chunk are left out (the requests around them still frame),
// and so is everything past the size an input is run at.
constexpr std::size_t kSlots = 8;
// Also the largest size that the two length bytes of a send can hold.
constexpr std::size_t kChunk = 65535;
constexpr std::size_t kInputLimit = 65536;

class Recorder : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        input_.clear();
        slots_ = {};
    }

    void OnTestEnd(const ::testing::TestInfo& test) override {
        if (input_.empty()) return;
        std::string name = std::string(test.test_suite_name()) + "." + test.name();
        for (char& c : name) {
            // Names of parameterized tests contain slashes, which would be taken for folders.
            if (c == '/') c = '_';
        }
        std::ofstream(std::string(folder_) + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(input_.data()), static_cast<std::streamsize>(input_.size()));
    }

    void Connect(const void* client) {
        // The lowest free slot is taken. With all eight in use the client gets none, and its sends
        // and hang-up are ignored.
        for (auto& slot : slots_) {
            if (!slot) {
                slot = client;
                return;
            }
        }
    }

    void Send(const void* client, const std::vector<std::uint8_t>& bytes) {
        const int slot = Slot(client);
        if (slot < 0 || bytes.size() > kChunk || input_.size() + 3 + bytes.size() > kInputLimit) return;
        // A send is the slot, the size with its low byte first, then the bytes: 300 bytes from
        // slot 2 begin with 02 2c 01.
        input_.push_back(static_cast<std::uint8_t>(slot));
        input_.push_back(static_cast<std::uint8_t>(bytes.size() & 0xff));
        input_.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
        input_.insert(input_.end(), bytes.begin(), bytes.end());
    }

    void HangUp(const void* client) {
        const int slot = Slot(client);
        if (slot < 0) return;
        // The slot is freed even if the input is full, so that a later client can have it.
        slots_[static_cast<std::size_t>(slot)] = nullptr;
        // The shift binds before the or: the low three bits are the slot, and the 3 above them
        // marks a hang-up. Slot 2 gives 2 + 24 = 26.
        if (input_.size() < kInputLimit) input_.push_back(static_cast<std::uint8_t>(slot | 3 << 3));
    }

    static Recorder* Get() {
        // Set once, on the first call, so a later change of the environment has no effect.
        static Recorder* recorder = []() -> Recorder* {
            const char* folder = std::getenv("ZR_FUZZ_RECORD");
            if (!folder || !*folder) return nullptr;
            auto* r = new Recorder(folder);
            ::testing::UnitTest::GetInstance()->listeners().Append(r);  // gtest owns it
            return r;
        }();
        return recorder;
    }

private:
    explicit Recorder(const char* folder) : folder_(folder) {}

    int Slot(const void* client) const {
        for (std::size_t i = 0; i < kSlots; ++i) {
            if (slots_[i] == client) return static_cast<int>(i);
        }
        return -1;
    }

    const char* folder_;
    std::vector<std::uint8_t> input_;
    std::array<const void*, kSlots> slots_{};
};

// Registered before the tests run.
[[maybe_unused]] Recorder* const registered = Recorder::Get();

}  // namespace

void Connect(const void* client) {
    if (Recorder* r = Recorder::Get()) r->Connect(client);
}

void Send(const void* client, const std::vector<std::uint8_t>& bytes) {
    if (Recorder* r = Recorder::Get()) r->Send(client, bytes);
}

void HangUp(const void* client) {
    if (Recorder* r = Recorder::Get()) r->HangUp(client);
}

}  // namespace zrtest::record
