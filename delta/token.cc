// Token stream dispatch, the plain token format and the compressed one.
#include "delta/token.h"

#include <fnmatch.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "delta/fileio.h"
#include "io/io.h"
#include "util/exit.h"
#include "util/message.h"
#include "util/options.h"
#include "util/run_state.h"
#include "util/strings.h"
#include "util/syscall.h"

namespace dovex {

int compression_level = -1;

namespace {

// Plain reader: one reused buffer, and the bytes of the current literal
// record not yet handed out.  A file's stream ends on a record boundary,
// so nothing carries over from one file to the next.
std::vector<char> recv_buf;
int32_t residue = 0;

void simple_send_token(int f, int32_t token, file_map* map, int64_t offset,
                       int64_t n) {
  for (int64_t done = 0; done < n;) {
    int32_t piece =
        static_cast<int32_t>(std::min<int64_t>(max_literal_piece, n - done));
    const char* data = map_ptr(map, offset + done, piece);
    write_int(f, piece);
    write_buf(f, data, static_cast<size_t>(piece));
    done += piece;
  }
  if (token != token_literal)
    write_int(f, -(token + 1));
}

int32_t simple_recv_token(int f, const char** data) {
  if (recv_buf.empty())
    recv_buf.resize(max_literal_piece);
  if (residue == 0) {
    int32_t i = read_int(f);
    if (i <= 0) {
      // -(b + 1) is the reference to block b.  Its negation is the only
      // arithmetic a caller does on it, and that overflows for INT32_MIN.
      if (i == INT32_MIN) {
        fatal(EXIT_PROTOCOL, "invalid block reference %d in token stream\n", i);
      }
      return i;
    }
    residue = i;
  }
  int32_t n = std::min(max_literal_piece, residue);
  // Literal data that is read ahead already is handed out where it lies.
  if (const void* p = read_buf_in_place(f, static_cast<size_t>(n))) {
    *data = static_cast<const char*>(p);
  } else {
    read_buf(f, recv_buf.data(), static_cast<size_t>(n));
    *data = recv_buf.data();
  }
  residue -= n;
  return n;
}

// ---- Compressed format ----
//
// Each record starts with a flag byte:
//   0x00         end of file
//   0x20         block, absolute number: int32 follows
//   0x21         run of blocks, absolute start: int32, then a 16-bit count
//   0x40 + h     deflated data: one more length byte l; L = h * 256 + l bytes
//   0x80 + r     block, relative number (last block of the previous run + r)
//   0xC0 + r     run of blocks, relative start: a 16-bit count follows
// A run with count k stands for the k + 1 blocks s .. s + k.  Counts are
// sent low byte first.  Deflated data is one raw DEFLATE stream per file,
// cut into records; each stretch of literal data ends with a sync flush
// whose final 00 00 FF FF is not sent: the reader supplies it.
enum token_flag : uint8_t {
  FLAG_END = 0x00,
  FLAG_BLOCK_ABS = 0x20,
  FLAG_RUN_ABS = 0x21,
  FLAG_DEFLATED = 0x40,
  FLAG_BLOCK_REL = 0x80,
  FLAG_RUN_REL = 0xC0,
};

// Compressed bytes in one record: the length fits in 14 bits beside the
// flag.
constexpr int max_deflated_record = 16383;
// Longest relative number, and the most blocks one run stands for.
constexpr int32_t max_relative = 63;
constexpr int32_t max_run_blocks = 65536;
// Output area of the decompressor: one literal piece.
constexpr int inflate_area = max_literal_piece;
// The tail of a sync flush, withheld by the sender.
constexpr uint8_t sync_marker[4] = {0x00, 0x00, 0xff, 0xff};
// Largest block number a reference can carry: -(b + 1) must fit in 32 bits.
constexpr int64_t max_block_number = INT32_MAX - 1;
// The compressor's window: history older than this is never referred to.
constexpr int32_t deflate_window = 32768;

// Sending side; one file at a time.  A file starts when the previous token
// was the end (token_end), which is also the initial state.
z_stream tx_strm;
bool tx_init_done = false;
std::unique_ptr<uint8_t[]> tx_obuf;  // 2 header bytes + one record
int32_t tx_last_token = token_end;
int32_t tx_run_start = 0;
int32_t tx_last_run_end = 0;
bool tx_flush_pending = false;

// Receiving side.
enum class rx_state { init, idle, running, inflating, inflated };
rx_state recv_state = rx_state::init;
z_stream rx_strm;
bool rx_init_done = false;
std::unique_ptr<uint8_t[]> rx_cbuf;  // one record of compressed input
std::unique_ptr<uint8_t[]> rx_dbuf;  // decompressed output
int32_t rx_token = 0;
int32_t rx_run = 0;
int rx_saved_flag = -1;  // a flag byte read but not handled yet, else -1

std::unique_ptr<uint8_t[]> alloc_bytes(size_t n, const char* where) {
  std::unique_ptr<uint8_t[]> p(new (std::nothrow) uint8_t[n]);
  if (!p)
    out_of_memory(where);
  return p;
}

// Sends the run tx_run_start .. tx_last_token.
void send_run(int f) {
  int32_t r = tx_run_start - tx_last_run_end;
  int32_t k = tx_last_token - tx_run_start;
  if (r >= 0 && r <= max_relative) {
    write_byte(f,
               static_cast<uint8_t>((k ? FLAG_RUN_REL : FLAG_BLOCK_REL) + r));
  } else {
    write_byte(f, k ? FLAG_RUN_ABS : FLAG_BLOCK_ABS);
    write_int(f, tx_run_start);
  }
  if (k) {
    write_byte(f, static_cast<uint8_t>(k & 0xff));
    write_byte(f, static_cast<uint8_t>(k >> 8));
  }
  tx_last_run_end = tx_last_token;
}

void start_compressor() {
  if (!tx_init_done) {
    std::memset(&tx_strm, 0, sizeof tx_strm);
    if (deflateInit2(&tx_strm, compression_level, Z_DEFLATED, -15, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      fatal(EXIT_STREAM_IO, "compression init failed\n");
    }
    tx_obuf = alloc_bytes(max_deflated_record + 2, "send_deflated_token");
    tx_init_done = true;
    return;
  }
  // Right after a reset the level changes without flushing anything.
  if (deflateReset(&tx_strm) != Z_OK ||
      deflateParams(&tx_strm, compression_level, Z_DEFAULT_STRATEGY) != Z_OK) {
    fatal(EXIT_STREAM_IO, "compression init failed\n");
  }
}

// Compresses `nb` literal bytes from `map` at `offset` and sends the
// output as records.  Unless `token` is token_literal the stretch ends with
// a sync flush whose last 4 bytes (the marker) stay unsent.
void deflate_literal(int f, int32_t token, file_map* map, int64_t offset,
                     int64_t nb) {
  uint8_t* obuf = tx_obuf.get();
  int flush = Z_NO_FLUSH;
  tx_strm.next_in = nullptr;
  tx_strm.avail_in = 0;
  tx_strm.avail_out = 0;
  int64_t remaining = nb;
  do {
    if (tx_strm.avail_in == 0 && remaining > 0) {
      int32_t piece =
          static_cast<int32_t>(std::min<int64_t>(remaining, max_literal_piece));
      // The compressor copies its input into its own window, so the map
      // may move on once this piece is consumed.
      const char* p = map_ptr(map, offset, piece);
      tx_strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
      tx_strm.avail_in = p ? static_cast<uInt>(piece) : 0;
      offset += piece;
      remaining -= piece;
    }
    if (tx_strm.avail_out == 0) {
      tx_strm.next_out = obuf + 2;
      tx_strm.avail_out = max_deflated_record;
      if (flush != Z_NO_FLUSH) {
        // The last 4 bytes of the full buffer were held back in case they
        // were the marker; they were not, so they lead the next record.
        std::memmove(obuf + 2, obuf + max_deflated_record - 2, 4);
        tx_strm.next_out += 4;
        tx_strm.avail_out -= 4;
      }
    }
    if (remaining == 0 && token != token_literal)
      flush = Z_SYNC_FLUSH;
    int r = deflate(&tx_strm, flush);
    if (r != Z_OK)
      fatal(EXIT_STREAM_IO, "deflate returned %d\n", r);
    if (remaining == 0 || tx_strm.avail_out == 0) {
      int n = max_deflated_record - static_cast<int>(tx_strm.avail_out);
      if (flush != Z_NO_FLUSH)
        n -= 4;
      if (n > 0) {
        obuf[0] = static_cast<uint8_t>(FLAG_DEFLATED + (n >> 8));
        obuf[1] = static_cast<uint8_t>(n & 0xff);
        write_buf(f, obuf, static_cast<size_t>(n) + 2);
      }
    }
  } while (remaining > 0 || tx_strm.avail_out == 0);
}

// Adds a matched block to the compressor's history without output.  zlib
// has no flush mode for this, but on a raw stream at a block boundary (all
// input consumed and flushed, or nothing compressed yet)
// deflateSetDictionary does exactly that: it puts the bytes into the window
// and the hash chains, moves the start of the pending block past them and
// writes nothing.  At level 0 it fills the window only, which is all stored
// blocks need.  The block always follows a flushed stretch of literal data
// or another block, so the compressor is at such a boundary.
void insert_block(file_map* map, int64_t offset, int32_t toklen) {
  // Only the last window's worth can ever be referred to; a longer
  // dictionary is cut to that tail by zlib itself.
  int32_t use = std::min(toklen, deflate_window);
  const char* p = map_ptr(map, offset + toklen - use, use);
  int r = p ? deflateSetDictionary(&tx_strm, reinterpret_cast<const Bytef*>(p),
                                   static_cast<uInt>(use))
            : Z_STREAM_ERROR;
  if (r != Z_OK) {
    fatal(EXIT_STREAM_IO, "deflate on token returned %d (%d bytes left)\n", r,
          toklen);
  }
}

void send_deflated_token(int f, int32_t token, file_map* map, int64_t offset,
                         int64_t nb, int32_t toklen) {
  if (tx_last_token == token_end) {
    start_compressor();
    tx_last_run_end = 0;
    tx_run_start = token;
    tx_flush_pending = false;
  } else if (tx_last_token == token_literal) {
    tx_run_start = token;
  } else if (nb != 0 || token != tx_last_token + 1 ||
             token >= tx_run_start + max_run_blocks) {
    send_run(f);
    tx_run_start = token;
  }
  tx_last_token = token;

  // Literal data of a -2 call is compressed but not flushed; the next call
  // flushes it even when it brings no data of its own.
  if (nb > 0 || (tx_flush_pending && token != token_literal)) {
    deflate_literal(f, token, map, offset, nb);
    tx_flush_pending = token == token_literal;
  }

  if (token == token_end) {
    write_byte(f, FLAG_END);
  } else if (token >= 0 && toklen > 0) {
    insert_block(map, offset + nb, toklen);
  }
}

[[noreturn]] void bad_block_number(int64_t block) {
  fatal(EXIT_PROTOCOL,
        "invalid block reference %lld in compressed token stream\n",
        static_cast<long long>(block));
}

void start_decompressor() {
  if (!rx_init_done) {
    std::memset(&rx_strm, 0, sizeof rx_strm);
    if (inflateInit2(&rx_strm, -15) != Z_OK)
      fatal(EXIT_STREAM_IO, "inflate init failed\n");
    rx_cbuf = alloc_bytes(max_deflated_record, "recv_deflated_token");
    rx_dbuf = alloc_bytes(inflate_area, "recv_deflated_token");
    rx_init_done = true;
  } else if (inflateReset(&rx_strm) != Z_OK) {
    fatal(EXIT_STREAM_IO, "inflate init failed\n");
  }
}

// Runs the decompressor into the output area; returns the bytes produced.
int inflate_into_area(int flush, int* result) {
  rx_strm.next_out = rx_dbuf.get();
  rx_strm.avail_out = inflate_area;
  *result = inflate(&rx_strm, flush);
  return inflate_area - static_cast<int>(rx_strm.avail_out);
}

// A block reference or run flag; returns the token for its first block.
int32_t decode_block_flag(int f, int flag) {
  int64_t block;
  bool is_run;
  if (flag & FLAG_BLOCK_REL) {
    block = static_cast<int64_t>(rx_token) + (flag & max_relative);
    is_run = (flag & FLAG_DEFLATED) != 0;
  } else if (flag == FLAG_BLOCK_ABS || flag == FLAG_RUN_ABS) {
    block = read_int(f);
    is_run = flag == FLAG_RUN_ABS;
  } else {
    fatal(EXIT_PROTOCOL,
          "invalid token flag 0x%02x in compressed token stream\n", flag);
  }
  if (block < 0 || block > max_block_number)
    bad_block_number(block);
  rx_token = static_cast<int32_t>(block);
  if (is_run) {
    int32_t k = read_byte(f);
    k |= static_cast<int32_t>(read_byte(f)) << 8;
    if (rx_token + static_cast<int64_t>(k) > max_block_number)
      bad_block_number(rx_token + static_cast<int64_t>(k));
    // A count of 0 is one block: there is nothing more to hand out.
    if (k > 0) {
      rx_run = k;
      recv_state = rx_state::running;
    }
  }
  return -(rx_token + 1);
}

int32_t recv_deflated_token(int f, const char** data) {
  for (;;) {
    switch (recv_state) {
    case rx_state::init:
      start_decompressor();
      rx_token = 0;
      rx_saved_flag = -1;
      recv_state = rx_state::idle;
      break;

    case rx_state::idle:
    case rx_state::inflated: {
      int flag = rx_saved_flag >= 0 ? rx_saved_flag : read_byte(f);
      rx_saved_flag = -1;
      if ((flag & 0xC0) == FLAG_DEFLATED) {
        int len = ((flag & 0x3f) << 8) | read_byte(f);
        read_buf(f, rx_cbuf.get(), static_cast<size_t>(len));
        rx_strm.next_in = rx_cbuf.get();
        rx_strm.avail_in = static_cast<uInt>(len);
        recv_state = rx_state::inflating;
        break;
      }
      if (recv_state == rx_state::inflated) {
        // The deflated data before this flag is complete: drain what the
        // decompressor still holds, then give it the withheld marker.
        int r;
        int n = inflate_into_area(Z_SYNC_FLUSH, &r);
        if (r != Z_OK && r != Z_BUF_ERROR) {
          fatal(EXIT_STREAM_IO, "inflate flush returned %d (%d bytes)\n", r, n);
        }
        if (n > 0 && r != Z_BUF_ERROR) {
          rx_saved_flag = flag;
          *data = reinterpret_cast<const char*>(rx_dbuf.get());
          return n;
        }
        if (inflateSyncPoint(&rx_strm) != 1)
          fatal(EXIT_STREAM_IO, "decompressor lost sync!\n");
        rx_strm.next_in = const_cast<Bytef*>(sync_marker);
        rx_strm.avail_in = sizeof sync_marker;
        n = inflate_into_area(Z_SYNC_FLUSH, &r);
        if (r != Z_OK || n != 0 || rx_strm.avail_in != 0) {
          fatal(EXIT_STREAM_IO, "inflate flush returned %d (%d bytes)\n", r, n);
        }
        recv_state = rx_state::idle;
      }
      if (flag == FLAG_END) {
        recv_state = rx_state::init;
        return 0;
      }
      return decode_block_flag(f, flag);
    }

    case rx_state::running:
      ++rx_token;
      if (--rx_run == 0)
        recv_state = rx_state::idle;
      return -(rx_token + 1);

    case rx_state::inflating: {
      int r;
      int n = inflate_into_area(Z_NO_FLUSH, &r);
      if (r != Z_OK)
        fatal(EXIT_STREAM_IO, "inflate returned %d (%d bytes)\n", r, n);
      if (rx_strm.avail_in == 0)
        recv_state = rx_state::inflated;
      if (n > 0) {
        *data = reinterpret_cast<const char*>(rx_dbuf.get());
        return n;
      }
      break;
    }
    }
  }
}

// Runs a matched block through the decompressor as stored blocks made up on
// the spot, so its bytes enter the history exactly as the sender's
// compressor saw them.  Null data stands for a block the basis could not
// supply: zeros keep the history the right length, and the file fails its
// checksum anyway.
void see_deflate_token(const char* data, int32_t len) {
  static const std::vector<char> zeros(65535);
  for (int32_t done = 0; done < len;) {
    int32_t n = std::min<int32_t>(len - done, 65535);
    uint8_t header[5] = {0x00, static_cast<uint8_t>(n & 0xff),
                         static_cast<uint8_t>(n >> 8),
                         static_cast<uint8_t>(~n & 0xff),
                         static_cast<uint8_t>((~n >> 8) & 0xff)};
    const char* piece = data ? data + done : zeros.data();
    // A stored block is copied as it is read, so once all its input is
    // consumed nothing of it is left inside the decompressor.
    for (int part = 0; part < 2; ++part) {
      rx_strm.next_in =
          part == 0 ? header
                    : reinterpret_cast<Bytef*>(const_cast<char*>(piece));
      rx_strm.avail_in = part == 0 ? sizeof header : static_cast<uInt>(n);
      while (rx_strm.avail_in > 0) {
        int r;
        (void)inflate_into_area(Z_SYNC_FLUSH, &r);
        if (r != Z_OK)
          fatal(EXIT_STREAM_IO, "inflate (token) returned %d\n", r);
      }
    }
    done += n;
  }
}

}  // namespace

void send_token(int f, int32_t token, file_map* map, int64_t offset, int64_t n,
                int32_t toklen) {
  if (opt.do_compression) {
    send_deflated_token(f, token, map, offset, n, toklen);
  } else {
    simple_send_token(f, token, map, offset, n);
  }
}

int32_t recv_token(int f, const char** data) {
  if (opt.do_compression)
    return recv_deflated_token(f, data);
  return simple_recv_token(f, data);
}

void see_token(const char* data, int32_t len) {
  if (opt.do_compression)
    see_deflate_token(data, len);
}

void token_reset_for_tests() {
  residue = 0;
  tx_last_token = token_end;
  tx_flush_pending = false;
  recv_state = rx_state::init;
  rx_saved_flag = -1;
  rx_run = 0;
}

int dont_compress_level(std::string_view patterns, std::string_view fname) {
  if (patterns.empty())
    return -1;
  if (patterns == "*")
    return 0;
  std::string list(patterns);
  std::string name(fname);
  strlower(list.data());
  strlower(name.data());
  // Only a single space separates patterns; empty fields are skipped.
  size_t start = 0;
  while (start <= list.size()) {
    size_t space = list.find(' ', start);
    if (space == std::string::npos)
      space = list.size();
    if (space > start) {
      std::string pattern = list.substr(start, space - start);
      // No flags: "*" also matches "/", so a suffix pattern matches a file
      // in any directory.
      if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0)
        return 0;
    }
    start = space + 1;
  }
  return -1;
}

void set_compression(const char* fname) {
  if (!opt.do_compression)
    return;
  // The module's list; outside a module the default list, which also
  // applies to plain client and remote-shell transfers.
  compression_level = dont_compress_level(run.module.dont_compress, fname);
}

}  // namespace dovex
