/*
 * Keeps event records in a singly linked list whose nodes hold heap copies of them. Push adds at
 * last_, Pop takes from first_, and Drain empties the list through Pop into one block. Once a node
 * exists, the last one is not removed: an empty queue is then one node with a null record, so
 * emptiness is told by count_ and not by first_.
 */
#include "transport/event_queue.h"

#include <cstring>

#include "base/memory.h"

namespace zr {

EventQueue::EventQueue() noexcept {
    first_ = last_ = New<Node>(Node{nullptr, nullptr});
    outOfMemory_ = first_ ? 0 : 1;
}

EventQueue::~EventQueue() {
    for (Node* node = first_; node;) {
        Node* next = node->next;
        Release(node->record);
        Delete(node);
        node = next;
    }
}

void EventQueue::Push(const std::uint8_t* record) noexcept {
    auto* copy = static_cast<std::uint8_t*>(AllocateCopy(record, kEventRecordSize));
    if (!copy) {
        outOfMemory_ = 1;
        return;
    }
    if (count_ == 0 && first_) {
        first_->record = copy;  // the empty node takes the first record
    } else {
        Node* node = New<Node>(Node{nullptr, copy});
        if (!node) {
            Release(copy);
            outOfMemory_ = 1;
            return;
        }
        // last_ is null only when the constructor got no node; the new node then becomes both
        // ends.
        if (last_) {
            last_->next = node;
        } else {
            first_ = node;
        }
        last_ = node;
    }
    ++count_;
    outOfMemory_ = 0;
}

bool EventQueue::Pop(std::uint8_t* record) noexcept {
    if (count_ == 0) {
        outOfMemory_ = 1;
        return true;
    }
    Node* oldest = first_;
    std::memcpy(record, oldest->record, kEventRecordSize);
    Release(oldest->record);
    oldest->record = nullptr;
    --count_;
    if (oldest->next) {
        first_ = oldest->next;
        Delete(oldest);
    }  // else the only node stays as the empty node
    outOfMemory_ = 0;
    return false;
}

bool EventQueue::Drain(void** block, std::int32_t* byteCount) noexcept {
    if (count_ == 0) {
        *block = nullptr;
        return outOfMemory_ != 0;
    }
    outOfMemory_ = 0;
    *byteCount = count_ * kEventRecordSize;
    auto* out = static_cast<std::uint8_t*>(Allocate(static_cast<std::size_t>(count_) * kEventRecordSize));
    *block = out;
    // The records stay queued when the block cannot be had, so a later call can still fetch them;
    // *byteCount has been written by then.
    if (!out) {
        outOfMemory_ = 1;
        return true;
    }
    for (std::uint8_t* slot = out; count_ != 0; slot += kEventRecordSize) {
        if (Pop(slot)) break;
    }
    return outOfMemory_ != 0;
}

}  // namespace zr
