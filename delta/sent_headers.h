// The signature header the generator sent for each file, kept where the
// receiver can read it.
//
// The sender echoes that header in front of the file's data, and the
// receiver rebuilds the file from block references measured by it.  A
// header the generator never sent (a huge block length, blocks for a file
// that has no basis) would let a few bytes of stream stand for any amount
// of output or work, so the receiver holds the echo against what was sent.
// Deriving it again from the basis is not enough: the basis may have
// changed or gone in between, which is a file's problem, not the stream's.
//
// The generator and the receiver are separate processes; the table is a
// shared anonymous mapping made before the fork, one slot per list entry.
// The generator fills a file's slot before its request can leave the
// process; the receiver reads it only once the sender's answer to that
// request has arrived, which the request's path through the kernel orders
// after the store.
#pragma once

#include <cstdint>
#include <optional>

namespace dovex {

struct sum_header {
  int32_t count = 0;
  int32_t length = 0;
  int32_t remainder = 0;

  bool operator==(const sum_header&) const = default;
};

// Makes the table for a list of `entries` (no slot sent yet), replacing any
// earlier one.  Call before the fork into generator and receiver.
void sent_headers_open(int entries);

// Records the header sent for entry `index`; nothing without a table or for
// an index outside it.
void sent_header_note(int index, const sum_header& header);

// The header last sent for entry `index`; nullopt when none was.
[[nodiscard]] std::optional<sum_header> sent_header_of(int index);

// Releases the table.
void sent_headers_close();

}  // namespace dovex
