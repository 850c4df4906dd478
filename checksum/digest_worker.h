// A helper thread that runs MD4 over a byte stream handed to it in pieces.
//
// Moving a large file, each end digests every byte besides reading and
// writing it; one thread doing all three in turn takes their sum.  With a
// worker the calling thread only copies the bytes into one of a few
// buffers, and the digest runs alongside its reads and writes.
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

  // Waits until everything queued is digested, ends the thread and returns
  // the digest's state.  Call once.
  mdfour_ctx finish();

 private:
  static constexpr size_t buffer_count = 4;
  static constexpr size_t buffer_size = size_t{512} * 1024;

  void publish();
  void run();

  mdfour_ctx md_;
  std::unique_ptr<uint8_t[]> buffers_;
  size_t lengths_[buffer_count] = {};
  size_t filling_ = 0;  // bytes in the buffer being filled

  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t published_ = 0;  // buffers handed over, ever
  uint64_t digested_ = 0;   // buffers digested, ever
  bool finishing_ = false;
  std::thread thread_;
};

// True when the machine has a core to spare for a worker besides the
// processes of a transfer.
[[nodiscard]] bool digest_worker_pays();

}  // namespace dovex
