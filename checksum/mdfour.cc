#include "checksum/mdfour.h"

#include <bit>
#include <cstring>

namespace dovex {

namespace {

constexpr size_t block_bytes = 64;
// Room for the bit count at the end of the last padding block.
constexpr size_t max_tail_for_one_block = block_bytes - 8 - 1;

inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big)
    v = __builtin_bswap32(v);
  return v;
}

inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The three round functions, in forms that need fewer operations than the
// textbook definitions.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
  return z ^ (x & (y ^ z));
}
// Majority: the two terms never have a bit set in common, so adding them
// equals or-ing them, and the adds can start before both are ready.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) {
  return (x & y) + (z & (x ^ y));
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
  return x ^ y ^ z;
}

constexpr uint32_t round2_add = 0x5a827999;
constexpr uint32_t round3_add = 0x6ed9eba1;

// One step of each round; `s` is the rotation.  The message word and the
// round constant are added first: they do not depend on the previous step,
// so only the round function's result is on the critical path.
inline void r1(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x,
               int s) {
  a = std::rotl(a + x + F(b, c, d), s);
}
inline void r2(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x,
               int s) {
  a = std::rotl(a + (x + round2_add) + G(b, c, d), s);
}
inline void r3(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x,
               int s) {
  a = std::rotl(a + (x + round3_add) + H(b, c, d), s);
}

// Runs the compression function over `nblocks` consecutive 64-byte blocks.
// Fully unrolled: with the word indices and shifts as constants the
// compiler keeps the state and the message words in registers.
void compress(mdfour_ctx* md, const uint8_t* p, size_t nblocks) {
  uint32_t A = md->A, B = md->B, C = md->C, D = md->D;
  for (; nblocks; --nblocks, p += block_bytes) {
    uint32_t X[16];
    for (size_t i = 0; i < 16; ++i)
      X[i] = load_le32(p + 4 * i);
    const uint32_t AA = A, BB = B, CC = C, DD = D;

    r1(A, B, C, D, X[0], 3);
    r1(D, A, B, C, X[1], 7);
    r1(C, D, A, B, X[2], 11);
    r1(B, C, D, A, X[3], 19);
    r1(A, B, C, D, X[4], 3);
    r1(D, A, B, C, X[5], 7);
    r1(C, D, A, B, X[6], 11);
    r1(B, C, D, A, X[7], 19);
    r1(A, B, C, D, X[8], 3);
    r1(D, A, B, C, X[9], 7);
    r1(C, D, A, B, X[10], 11);
    r1(B, C, D, A, X[11], 19);
    r1(A, B, C, D, X[12], 3);
    r1(D, A, B, C, X[13], 7);
    r1(C, D, A, B, X[14], 11);
    r1(B, C, D, A, X[15], 19);

    r2(A, B, C, D, X[0], 3);
    r2(D, A, B, C, X[4], 5);
    r2(C, D, A, B, X[8], 9);
    r2(B, C, D, A, X[12], 13);
    r2(A, B, C, D, X[1], 3);
    r2(D, A, B, C, X[5], 5);
    r2(C, D, A, B, X[9], 9);
    r2(B, C, D, A, X[13], 13);
    r2(A, B, C, D, X[2], 3);
    r2(D, A, B, C, X[6], 5);
    r2(C, D, A, B, X[10], 9);
    r2(B, C, D, A, X[14], 13);
    r2(A, B, C, D, X[3], 3);
    r2(D, A, B, C, X[7], 5);
    r2(C, D, A, B, X[11], 9);
    r2(B, C, D, A, X[15], 13);

    r3(A, B, C, D, X[0], 3);
    r3(D, A, B, C, X[8], 9);
    r3(C, D, A, B, X[4], 11);
    r3(B, C, D, A, X[12], 15);
    r3(A, B, C, D, X[2], 3);
    r3(D, A, B, C, X[10], 9);
    r3(C, D, A, B, X[6], 11);
    r3(B, C, D, A, X[14], 15);
    r3(A, B, C, D, X[1], 3);
    r3(D, A, B, C, X[9], 9);
    r3(C, D, A, B, X[5], 11);
    r3(B, C, D, A, X[13], 15);
    r3(A, B, C, D, X[3], 3);
    r3(D, A, B, C, X[11], 9);
    r3(C, D, A, B, X[7], 11);
    r3(B, C, D, A, X[15], 15);

    A += AA;
    B += BB;
    C += CC;
    D += DD;
  }
  md->A = A;
  md->B = B;
  md->C = C;
  md->D = D;
}

// The compression function over two independent messages at once, block
// by block in lock step.  One message's steps depend on each other, so a
// single digest keeps only a fraction of the processor's arithmetic units
// busy; interleaving a second one fills them and costs little more time
// than one.
#define STEP2(r, a, b, c, d, k, s)     \
  r(a##1, b##1, c##1, d##1, X1[k], s); \
  r(a##2, b##2, c##2, d##2, X2[k], s)

void compress_pair(mdfour_ctx* m1, const uint8_t* p1, mdfour_ctx* m2,
                   const uint8_t* p2, size_t nblocks) {
  uint32_t A1 = m1->A, B1 = m1->B, C1 = m1->C, D1 = m1->D;
  uint32_t A2 = m2->A, B2 = m2->B, C2 = m2->C, D2 = m2->D;
  for (; nblocks; --nblocks, p1 += block_bytes, p2 += block_bytes) {
    uint32_t X1[16], X2[16];
    for (size_t i = 0; i < 16; ++i) {
      X1[i] = load_le32(p1 + 4 * i);
      X2[i] = load_le32(p2 + 4 * i);
    }
    const uint32_t AA1 = A1, BB1 = B1, CC1 = C1, DD1 = D1;
    const uint32_t AA2 = A2, BB2 = B2, CC2 = C2, DD2 = D2;

    STEP2(r1, A, B, C, D, 0, 3);
    STEP2(r1, D, A, B, C, 1, 7);
    STEP2(r1, C, D, A, B, 2, 11);
    STEP2(r1, B, C, D, A, 3, 19);
    STEP2(r1, A, B, C, D, 4, 3);
    STEP2(r1, D, A, B, C, 5, 7);
    STEP2(r1, C, D, A, B, 6, 11);
    STEP2(r1, B, C, D, A, 7, 19);
    STEP2(r1, A, B, C, D, 8, 3);
    STEP2(r1, D, A, B, C, 9, 7);
    STEP2(r1, C, D, A, B, 10, 11);
    STEP2(r1, B, C, D, A, 11, 19);
    STEP2(r1, A, B, C, D, 12, 3);
    STEP2(r1, D, A, B, C, 13, 7);
    STEP2(r1, C, D, A, B, 14, 11);
    STEP2(r1, B, C, D, A, 15, 19);

    STEP2(r2, A, B, C, D, 0, 3);
    STEP2(r2, D, A, B, C, 4, 5);
    STEP2(r2, C, D, A, B, 8, 9);
    STEP2(r2, B, C, D, A, 12, 13);
    STEP2(r2, A, B, C, D, 1, 3);
    STEP2(r2, D, A, B, C, 5, 5);
    STEP2(r2, C, D, A, B, 9, 9);
    STEP2(r2, B, C, D, A, 13, 13);
    STEP2(r2, A, B, C, D, 2, 3);
    STEP2(r2, D, A, B, C, 6, 5);
    STEP2(r2, C, D, A, B, 10, 9);
    STEP2(r2, B, C, D, A, 14, 13);
    STEP2(r2, A, B, C, D, 3, 3);
    STEP2(r2, D, A, B, C, 7, 5);
    STEP2(r2, C, D, A, B, 11, 9);
    STEP2(r2, B, C, D, A, 15, 13);

    STEP2(r3, A, B, C, D, 0, 3);
    STEP2(r3, D, A, B, C, 8, 9);
    STEP2(r3, C, D, A, B, 4, 11);
    STEP2(r3, B, C, D, A, 12, 15);
    STEP2(r3, A, B, C, D, 2, 3);
    STEP2(r3, D, A, B, C, 10, 9);
    STEP2(r3, C, D, A, B, 6, 11);
    STEP2(r3, B, C, D, A, 14, 15);
    STEP2(r3, A, B, C, D, 1, 3);
    STEP2(r3, D, A, B, C, 9, 9);
    STEP2(r3, C, D, A, B, 5, 11);
    STEP2(r3, B, C, D, A, 13, 15);
    STEP2(r3, A, B, C, D, 3, 3);
    STEP2(r3, D, A, B, C, 11, 9);
    STEP2(r3, C, D, A, B, 7, 11);
    STEP2(r3, B, C, D, A, 15, 15);

    A1 += AA1;
    B1 += BB1;
    C1 += CC1;
    D1 += DD1;
    A2 += AA2;
    B2 += BB2;
    C2 += CC2;
    D2 += DD2;
  }
  m1->A = A1;
  m1->B = B1;
  m1->C = C1;
  m1->D = D1;
  m2->A = A2;
  m2->B = B2;
  m2->C = C2;
  m2->D = D2;
}

#undef STEP2

}  // namespace

void mdfour_begin(mdfour_ctx* md) {
  md->A = 0x67452301;
  md->B = 0xefcdab89;
  md->C = 0x98badcfe;
  md->D = 0x10325476;
  md->total_n = 0;
}

void mdfour_update_pair(mdfour_ctx* m1, const void* in1, mdfour_ctx* m2,
                        const void* in2, size_t nblocks) {
  compress_pair(m1, static_cast<const uint8_t*>(in1), m2,
                static_cast<const uint8_t*>(in2), nblocks);
  m1->total_n += nblocks * block_bytes;
  m2->total_n += nblocks * block_bytes;
}

void mdfour_update(mdfour_ctx* md, const void* in, size_t n) {
  const auto* p = static_cast<const uint8_t*>(in);
  const size_t whole = n / block_bytes;
  compress(md, p, whole);
  md->total_n += whole * block_bytes;

  const size_t tail = n % block_bytes;
  if (tail == 0)
    return;
  // A piece that is not a whole block ends the message: pad it here.  The
  // length field carries only the low 32 bits of the bit count; the peer
  // computes it that way, so a message of 512 MiB or more must too.
  md->total_n += tail;
  uint8_t buf[2 * block_bytes] = {};
  std::memcpy(buf, p + whole * block_bytes, tail);
  buf[tail] = 0x80;
  const auto bits = static_cast<uint32_t>(md->total_n * 8);
  const size_t pad_blocks = tail <= max_tail_for_one_block ? 1 : 2;
  store_le32(buf + pad_blocks * block_bytes - 8, bits);
  compress(md, buf, pad_blocks);
}

void mdfour_result(const mdfour_ctx* md, uint8_t* out) {
  store_le32(out, md->A);
  store_le32(out + 4, md->B);
  store_le32(out + 8, md->C);
  store_le32(out + 12, md->D);
}

void mdfour(uint8_t* out, const void* in, size_t n) {
  mdfour_ctx md;
  mdfour_begin(&md);
  mdfour_update(&md, in, n);
  mdfour_result(&md, out);
}

}  // namespace dovex
