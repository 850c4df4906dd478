// The token stream of one file: how the delta of a file travels from the
// sender to the receiver.  A stream is a sequence of literal data and
// references to blocks of the receiver's basis file, ending with one
// end-of-file item.
//
// Two wire formats exist, chosen for the whole transfer by --compress
// (opt.do_compression, set on both ends): the plain format below and the
// compressed one.  The match search and the receiver call the dispatch
// functions here and never see the format.
//
// Plain format (32-bit little-endian integers):
//   literal record   int32 L (L > 0), then L raw bytes
//   block reference  int32 -(b + 1): -1 for block 0, -2 for block 1, ...
//   end of file      int32 0
// The sender cuts literal data into records of at most 32768 bytes; the
// reader accepts longer records and hands them out in pieces of at most
// 32768 bytes.
//
// Compressed format: a sequence of records, each starting with a flag
// byte; literal data travels as one raw DEFLATE stream per file, block
// references as runs of consecutive block numbers (delta/token.cc has the
// layout).  Both ends also run every matched block through their
// (de)compressor's history, so literal data after a block can refer back
// into it: the receiver must call see_token() for every block reference.
//
// Calling sequence, sending side (per file):
//   set_compression(fname);
//   send_token(f, token, map, offset, n, toklen);  // repeatedly, then
//   send_token(f, -1, map, offset, n, 0);          // the end of the file
// Receiving side (per file):
//   while ((t = recv_token(f, &data)) != 0) {
//     if (t < 0) see_token(block bytes, block length);
//     ...
//   }
#pragma once

#include <cstdint>
#include <string_view>

namespace dovex {

struct file_map;

// Token values on the sending side: a block index (>= 0) means that block
// follows the literal data; these two carry no block.
inline constexpr int32_t token_end = -1;      // literal data, then the end
inline constexpr int32_t token_literal = -2;  // literal data, more follows

// Longest literal piece sent or handed out in one record.
inline constexpr int32_t max_literal_piece = 32768;

// Compression level for the next file sent: -1 is the compressor's default,
// 0 stores without compression.  Set by set_compression().
extern int compression_level;

// Sends `n` literal bytes taken from `map` at `offset`, followed by `token`
// (a block index, token_end or token_literal).  `toklen` is the length of
// the referenced block (used only by the compressed format).  `map` may be
// null when n is 0.
void send_token(int f, int32_t token, file_map* map, int64_t offset, int64_t n,
                int32_t toklen);

// Reads the next item of the token stream:
//   > 0            that many literal bytes (at most 32768) at *data, valid
//                  until the next call or the next read from f;
//   0              the end of the file;
//   -(b + 1) < 0   a reference to block b, with b >= 0.
// A value that cannot be a token (INT32_MIN, whose block number does not
// fit; in the compressed format also a negative or overflowing block number
// and an unknown flag) ends the process with exit code 2; a compressed
// stream that does not decompress ends it with exit code 12.  The block
// number is NOT checked against the signature: the caller must refuse
// b >= count and a block that reaches past its basis before using it.
[[nodiscard]] int32_t recv_token(int f, const char** data);

// Tells the token layer the contents of a block the receiver has just
// copied from its basis.  Only the compressed format needs them.  Null
// `data` stands for `len` bytes the basis could not supply (the file will
// fail verification): the history is kept in step with zeros so that the
// rest of the stream still decompresses.
void see_token(const char* data, int32_t len);

// Chooses compression_level for the file about to be sent, from the "dont
// compress" setting.  Does nothing without --compress.
void set_compression(const char* fname);

// The level for `fname` under the "dont compress" setting `patterns`
// (space-separated fnmatch patterns matched case-insensitively against the
// whole path, "*" for all files): 0 when a pattern matches, else -1.
[[nodiscard]] int dont_compress_level(std::string_view patterns,
                                      std::string_view fname);

// Returns every reader and writer to the start of a file (tests only).
void token_reset_for_tests();

}  // namespace dovex
