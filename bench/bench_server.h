// The benchmark's own server on 127.0.0.1, on threads of its own: one that
// accepts and one per connection (or per group of connections). It answers every request at once from
// replies encoded up front, so that it costs as little as it can:
//   105 handshake, 18 goodbye, 46 blob removal and any other opcode:
//                  56 bytes, status 0
//   83  version    status 0, payload i32 0 then 6, 6, 6, 430
//   45  new blob   status 0, param3 = kNewBlobId; the payload is read in
//                  large receives and dropped
//   44  find blob  status 0, a payload of findBlobBytes, dataLength the same,
//                  sent from one prebuilt buffer in one send
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "stand_in_server.h"
#include "test_net.h"

namespace zrbench {

// The benchmark's sockets and wire header are those of the tests.
namespace net = zrtest::net;
using zrtest::Header;

constexpr std::uint32_t kHeaderBytes = sizeof(Header);
constexpr std::int32_t kOpcodeFindBlob = static_cast<std::int32_t>(zr::wire::Opcode::FindBlobEx);
constexpr std::int32_t kOpcodeNewBlob = static_cast<std::int32_t>(zr::wire::Opcode::NewBlobEx);
constexpr std::int32_t kOpcodeDelBlob = static_cast<std::int32_t>(zr::wire::Opcode::DelBlobEx);
constexpr std::int32_t kNewBlobId = 7;

class BenchServer {
public:
    explicit BenchServer(std::uint32_t findBlobBytes);
    // Stops accepting, wakes and joins every thread.
    ~BenchServer();
    BenchServer(const BenchServer&) = delete;
    BenchServer& operator=(const BenchServer&) = delete;

    // Listens and starts accepting; false if that failed.
    bool Start();
    std::uint16_t Port() const;
    std::string Address() const;  // "127.0.0.1:<port>"

    // The next `count` connections accepted are served together by one
    // thread, which starts once the last of them has come, instead of by a
    // thread each. Two ways of doing the same work, one at a time, so meet
    // the very same server thread wherever the scheduler has put it.
    void ServeTogether(int count);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zrbench
