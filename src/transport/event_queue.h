// A first-in first-out list of fixed-size event records. Each Connection
// carries one; no request or reply carries events, so it stays empty, but the
// queue itself is complete.
#pragma once

#include <cstdint>

namespace zr {

inline constexpr int kEventRecordSize = 10;

class EventQueue {
public:
    // Starts with one empty node; OutOfMemory() tells whether it was obtained.
    EventQueue() noexcept;
    virtual ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Copies the oldest record out and drops it; with nothing queued, sets and
    // returns the out-of-memory flag.
    virtual bool Pop(std::uint8_t* record) noexcept;
    // Appends a copy of the record; the queue is unchanged if memory fails.
    virtual void Push(const std::uint8_t* record) noexcept;

    // Hands every record out, oldest first, in one new block of count * 10
    // bytes. With nothing queued *block becomes null and *byteCount is not
    // written. Returns the out-of-memory flag.
    bool Drain(void** block, std::int32_t* byteCount) noexcept;

    std::int32_t Count() const { return count_; }
    bool OutOfMemory() const { return outOfMemory_ != 0; }

private:
    struct Node {
        Node* next;
        std::uint8_t* record;
    };

    Node* first_ = nullptr;
    Node* last_ = nullptr;
    std::int32_t count_ = 0;
    std::uint16_t outOfMemory_ = 0;
};

}  // namespace zr
