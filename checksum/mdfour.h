// MD4 message digest with this program's finalisation rule.
//
// The compression function is the standard one; what differs is when the
// padding block is processed.  mdfour_update() digests every whole 64-byte
// block it is given and, when its length is not a multiple of 64, pads and
// finalises the remainder in the same call.  A message fed as whole blocks
// followed by at most one shorter piece therefore digests as standard MD4
// when its length is not a multiple of 64, and as the bare chaining state
// after the last block when it is (the initial state for an empty message).
// Both ends of a connection must agree on this, so it is part of the
// protocol.
//
// Calling sequence:
//   mdfour_ctx md;
//   mdfour_begin(&md);
//   mdfour_update(&md, data, n);   // n a multiple of 64, repeatedly ...
//   mdfour_update(&md, rest, r);   // ... then at most one 1..63-byte piece
//   mdfour_result(&md, digest);    // never pads
#pragma once

#include <cstddef>
#include <cstdint>

namespace dovex {

// Bytes of an MD4 digest.
inline constexpr size_t mdfour_digest_length = 16;

struct mdfour_ctx {
  uint32_t A, B, C, D;  // chaining words
  uint64_t total_n;     // bytes consumed; only the low 32 bits of the bit
                        // count (total_n * 8) enter the padding
};

void mdfour_begin(mdfour_ctx* md);
// Digests `n` bytes as described above.  A call with n == 0 does nothing.
void mdfour_update(mdfour_ctx* md, const void* in, size_t n);
// Writes the chaining words A, B, C, D, each least significant byte first.
void mdfour_result(const mdfour_ctx* md, uint8_t* out);

// Advances both digests over `nblocks` whole 64-byte blocks of their own
// messages, interleaved: about the time of one.  Never pads.
void mdfour_update_pair(mdfour_ctx* m1, const void* in1, mdfour_ctx* m2,
                        const void* in2, size_t nblocks);

// Digest of one buffer fed in a single update call.
void mdfour(uint8_t* out, const void* in, size_t n);

}  // namespace dovex
