#include "checksum/digest_worker.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace dovex {

namespace {

// A transfer keeps two processes busy (the sender and the receiver); a
// worker beside each pays only when a third core exists.
constexpr int min_cores = 3;

}  // namespace

bool digest_worker_pays() {
  static const bool pays = [] {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
      return false;
    return CPU_COUNT(&set) >= min_cores;
  }();
  return pays;
}

digest_worker::digest_worker(const mdfour_ctx& md)
    : md_(md), buffers_(new uint8_t[buffer_count * buffer_size]) {
  // The thread inherits the blocked set: no handler ever runs on it.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  thread_ = std::thread(&digest_worker::run, this);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

digest_worker::~digest_worker() {
  if (thread_.joinable())
    (void)finish();
}

void digest_worker::feed(const uint8_t* p, size_t n) {
  assert(n % 64 == 0);
  while (n > 0) {
    if (filling_ == 0) {
      // The buffer about to be filled must have been digested.
      std::unique_lock lock(mutex_);
      changed_.wait(lock,
                    [this] { return published_ - digested_ < buffer_count; });
    }
    uint8_t* buf = buffers_.get() + (published_ % buffer_count) * buffer_size;
    const size_t take = std::min(n, buffer_size - filling_);
    std::memcpy(buf + filling_, p, take);
    filling_ += take;
    p += take;
    n -= take;
    if (filling_ == buffer_size)
      publish();
  }
}

void digest_worker::publish() {
  {
    std::lock_guard lock(mutex_);
    lengths_[published_ % buffer_count] = filling_;
    ++published_;
  }
  filling_ = 0;
  changed_.notify_all();
}

mdfour_ctx digest_worker::finish() {
  if (filling_ > 0)
    publish();
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  thread_.join();
  return md_;
}

void digest_worker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock,
                  [this] { return digested_ < published_ || finishing_; });
    if (digested_ == published_)
      return;  // finishing, and nothing is left
    const size_t slot = digested_ % buffer_count;
    const size_t len = lengths_[slot];
    lock.unlock();
    mdfour_update(&md_, buffers_.get() + slot * buffer_size, len);
    lock.lock();
    ++digested_;
    changed_.notify_all();
  }
}

}  // namespace dovex
