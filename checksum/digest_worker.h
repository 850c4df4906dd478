// A helper thread that runs MD4 over a byte stream handed to it in pieces.
//
// Moving a large file, each end digests every byte besides reading and
// writing it; one thread doing all three in turn takes their sum.  With a
// worker the digest runs alongside the calling thread's reads and writes.
// The calling thread either copies the bytes into one of the worker's
// buffers (feed), or, where it can keep them unchanged for a while, hands
// over only where they lie (feed_in_place): a copy from one core to be read
// on another costs about as much as half the digest, on some machines more.
//
// The worker touches no process-wide state and runs with every signal
// blocked, so the signal handlers and the exit path stay with the calling
// thread.  A process may end while a worker runs: the object is then never
// destroyed and the thread ends with the process.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "checksum/mdfour.h"

namespace dovex {

class digest_worker {
 public:
  // Starts the thread, which continues the digest `md`.
  explicit digest_worker(const mdfour_ctx& md);
  ~digest_worker();
  digest_worker(const digest_worker&) = delete;
  digest_worker& operator=(const digest_worker&) = delete;

  // Queues `n` bytes, a multiple of 64, for digesting; waits only while
  // every buffer is still queued.
  void feed(const uint8_t* p, size_t n);

  // Queues one 64-byte block, copied.
  void feed_block(const uint8_t* block);

  // Queues `n` bytes, a multiple of 64, to be digested where they lie: the
  // caller leaves them unchanged until wait_unused() over their memory (or
  // finish()) has returned.  Waits only while the queue is full.
  void feed_in_place(const uint8_t* p, size_t n);

  // Waits until no bytes queued in place lie within [begin, end).
  void wait_unused(const void* begin, const void* end);

  // Waits until everything queued is digested, ends the thread and returns
  // the digest's state.  Call once.
  mdfour_ctx finish();

 private:
  static constexpr size_t buffer_count = 4;
  static constexpr size_t buffer_size = size_t{512} * 1024;
  static constexpr size_t queue_slots = 32;
  static constexpr size_t wake_bytes = size_t{256} * 1024;

  // One queued stretch: bytes where they lie, a copy buffer's contents, or
  // a block of its own.
  struct piece {
    const uint8_t* p = nullptr;  // null: the bytes are `block`
    size_t n = 0;
    bool in_place = false;
    uint8_t block[64] = {};
  };

  // Waits for a free slot and returns it; queued by push(), which wakes an
  // idle worker once wake_bytes are queued or the queue is half full.
  piece& next_slot();
  void push(size_t n);
  // With mutex_ held: lets an idle worker go on.
  void wake_worker();
  // With `lock` held: waits until ready(), waking the worker first.
  template <typename Ready>
  void wait_for_worker(std::unique_lock<std::mutex>& lock, Ready ready);
  // Queues the copy buffer being filled, if it holds anything.
  void publish();
  void run();

  mdfour_ctx md_;
  std::unique_ptr<uint8_t[]> buffers_;
  size_t filling_buffer_ = 0;  // the copy buffer being filled
  size_t filling_ = 0;         // bytes in it
  // For each copy buffer, the count of pieces queued up to and including
  // its last use (0: never used).
  uint64_t buffer_used_by_[buffer_count] = {};

  std::mutex mutex_;
  std::condition_variable work_queued_;  // the worker waits on it
  std::condition_variable work_done_;    // the calling thread waits on it
  piece queue_[queue_slots];
  uint64_t published_ = 0;  // pieces queued, ever
  uint64_t digested_ = 0;   // pieces digested, ever
  bool worker_idle_ = false;         // asleep on work_queued_
  size_t unsignalled_bytes_ = 0;     // queued since it fell asleep
  bool caller_waiting_ = false;      // asleep on work_done_
  bool finishing_ = false;
  std::thread thread_;
};

// The cores this process may run on (1 when that cannot be told).
[[nodiscard]] int usable_cores();

// True when the machine has a core to spare for a worker besides the
// processes of a transfer.
[[nodiscard]] bool digest_worker_pays();
// Overrides digest_worker_pays() (nullopt: the machine decides again).
void digest_worker_pays_for_tests(std::optional<bool> pays);

}  // namespace dovex
