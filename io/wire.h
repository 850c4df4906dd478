// Byte layouts of the wire, as pure functions on bytes.
//
//   integer   4 bytes, signed 32-bit, least significant byte first
//   longint   a value <= 2^31-1 as an integer; otherwise the integer -1
//             followed by the low and the high 32 bits (12 bytes).  Toward a
//             peer below wide_longint_protocol (16) only the low 32 bits
//             travel, never the escape.
//   frame     header = ((7 + tag) << 24) | length, as an integer, followed by
//             `length` payload bytes.  Tag 0 is data, 1 an error message,
//             2 an information message.  Length < 2^24.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "util/protocol.h"

namespace dovex {

inline constexpr uint32_t max_frame_length = (1u << 24) - 1;
inline constexpr int frame_tag_base = 7;

inline void put_int32(uint8_t* p, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}

inline int32_t get_int32(const uint8_t* p) {
  uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 |
               static_cast<uint32_t>(p[3]) << 24;
  return static_cast<int32_t>(u);
}

// Encodes `v` for a peer of protocol `remote_version` into `out` (room for
// 12 bytes).  Returns the number of bytes used (4 or 12).
inline size_t encode_longint(uint8_t* out, int64_t v, int remote_version) {
  if (remote_version < wide_longint_protocol) {
    put_int32(out, static_cast<int32_t>(static_cast<uint32_t>(v)));
    return 4;
  }
  if (v <= INT32_MAX) {
    put_int32(out, static_cast<int32_t>(v));
    return 4;
  }
  auto u = static_cast<uint64_t>(v);
  put_int32(out, -1);
  put_int32(out + 4, static_cast<int32_t>(static_cast<uint32_t>(u)));
  put_int32(out + 8, static_cast<int32_t>(static_cast<uint32_t>(u >> 32)));
  return 12;
}

// Joins the two 32-bit halves that follow a longint escape.
inline int64_t join_longint(const uint8_t* halves) {
  uint64_t lo = static_cast<uint32_t>(get_int32(halves));
  uint64_t hi = static_cast<uint32_t>(get_int32(halves + 4));
  return static_cast<int64_t>(lo | hi << 32);
}

inline uint32_t frame_header(int tag, uint32_t length) {
  return static_cast<uint32_t>(frame_tag_base + tag) << 24 | length;
}

// The tag of a received header: its high byte read as signed, minus 7.
inline int frame_tag(uint32_t header) {
  return static_cast<int8_t>(static_cast<uint8_t>(header >> 24)) -
         frame_tag_base;
}

inline uint32_t frame_length(uint32_t header) {
  return header & 0xFFFFFF;
}

// Reads an integer from the front of `in`; false when fewer than 4 bytes.
inline bool take_int32(std::span<const uint8_t>& in, int32_t* v) {
  if (in.size() < 4)
    return false;
  *v = get_int32(in.data());
  in = in.subspan(4);
  return true;
}

}  // namespace dovex
