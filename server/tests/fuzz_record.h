// The request fuzzer's seeds: with the environment variable ZR_FUZZ_RECORD
// naming a folder, the bytes every test sends are written there when the test
// ends, one file a test, as one input of the request fuzzer
// (server/fuzz/README.md). Without it, nothing is recorded.
#pragma once

#include <cstdint>
#include <vector>

namespace zrtest::record {

// A client connected, sent bytes, hung up. Clients are told apart by their
// address; a test's first eight connected at once are recorded.
void Connect(const void* client);
void Send(const void* client, const std::vector<std::uint8_t>& bytes);
void HangUp(const void* client);

}  // namespace zrtest::record
