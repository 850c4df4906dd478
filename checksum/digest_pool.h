// Whole-file checksums of files a caller is about to ask for, digested
// ahead by a few threads.
//
// With -c both ends digest every file of the transfer: the sending side as
// it lists its tree, the generator as it checks the destination against
// the list.  One thread reads and digests one file after another.  A caller
// that knows which files it will ask for next queues them here, in the
// order it will ask; the threads open and digest them meanwhile.
//
// A sum is handed out only for the file the caller has in hand: the thread
// notes the device, inode and size of what it digested, and take() compares
// them with the caller's own status of the name.  For anything else (a file
// replaced or resized since, one that could not be opened) take() says no
// and the caller digests the file itself with file_checksum(), exactly as
// without the pool.  So the sums, and all that depends on them, are the
// same with threads and without.
//
// The threads make system calls only (no messages, no process-wide state)
// and run with every signal blocked.  A name resolves relative to the
// directory descriptor queued with it, which the caller keeps open until
// it has spent the ticket; or, queued with AT_FDCWD, as do_open would
// resolve it: beneath the destination root when one is set (util/beneath.h),
// through directories each thread opens itself.  Only a regular file is
// opened, never through a final symbolic link and never one of another
// size than the caller asked for.
//
// Calling sequence, all on one thread:
//   digest_pool pool(digest_pool_threads());        // when that is > 0
//   digest_ticket t = pool.submit(dir_fd, name);     // ahead
//   ...
//   if (!pool.take(t, st, sum))                      // or pool.drop(t)
//     file_checksum(name, sum, st.st_size);
// Each ticket is spent once, by take() or drop(), in any order; the
// threads start on the files in the order they were queued.
//
// At most one pool exists at a time.  While it does, the exit path stops
// its threads (exit_stage::digest_threads); each gives up its file within
// one read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/beneath.h"

namespace dovex {

// Names a queued file.
using digest_ticket = uint64_t;
inline constexpr digest_ticket no_ticket = 0;

class digest_pool {
 public:
  // Files queued, being digested or digested and not yet taken, at most.
  static constexpr size_t capacity = 256;

  // Starts `threads` (> 0) threads.
  explicit digest_pool(int threads);
  ~digest_pool();
  digest_pool(const digest_pool&) = delete;
  digest_pool& operator=(const digest_pool&) = delete;

  // Queues `name` (see above for how it resolves); with `size` >= 0 only a
  // file of that size is digested.  no_ticket when `capacity` tickets are
  // unspent.
  [[nodiscard]] digest_ticket submit(int dir_fd, std::string_view name,
                                     int64_t size = -1);

  // Spends ticket `t`: true with the sum in `sum` when the file was
  // digested from the very file `st` describes (device, inode, size);
  // false for no_ticket, a ticket spent already, or any other outcome.  A
  // file no thread has started on is digested here; while a thread is on
  // it, the caller digests other queued files, then waits.
  [[nodiscard]] bool take(digest_ticket t, const struct stat& st, uint8_t* sum);

  // Spends ticket `t` unused (no_ticket, or one spent already: nothing); a
  // thread busy with its file gives it up, and when the file was queued
  // with a directory descriptor, drop() waits until it has.
  void drop(digest_ticket t);

  // Ends the threads: a file being digested is given up, queued ones are
  // left for take().  Called by the destructor and the exit path.
  void stop();

  // Waits until no thread works and nothing is queued (tests only: files
  // can then change behind the pool's back).  Needs running threads.
  void wait_idle_for_tests();

 private:
  enum class job_state : uint8_t { free, queued, running, done };
  static constexpr uint32_t no_slot = UINT32_MAX;

  struct job {
    // Bumped each time the slot is freed: a spent ticket finds no job.
    uint32_t generation = 0;
    // Neighbours in the queue (next alone: in the free list).
    uint32_t prev = no_slot;
    uint32_t next = no_slot;
    // Set by the caller while the slot is neither free nor queued.
    int dir_fd = -1;
    std::string name;
    int64_t size = -1;
    // Changed with the mutex held; the caller may watch it without.
    std::atomic<job_state> state{job_state::free};
    // Guarded by the mutex.
    bool dropped = false;  // running, but no longer wanted
    std::atomic<bool> give_up{false};
    // The outcome, written by whoever runs it.
    bool digested = false;
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t length = 0;
    uint8_t sum[16] = {};
  };

  // With the mutex held:
  // The job of an unspent ticket, or null.
  job* find(digest_ticket t);
  uint32_t index_of(const job& j) const {
    return static_cast<uint32_t>(&j - jobs_);
  }
  void free_slot(job& j);
  void unqueue(job& j);
  // Takes the oldest queued job off the queue as running; null when none.
  job* start_oldest();
  // The job's digest is over.
  void finished(job& j);

  void run();
  // Opens and digests the job's file; only the outcome fields change.
  static void digest(job& j, beneath_dir_cache& dirs);

  // Directories the caller's thread opens beneath the root for digest().
  beneath_dir_cache caller_dirs_;

  std::mutex mutex_;
  std::condition_variable work_;  // the threads wait for a job
  std::condition_variable done_;  // the caller waits for one to finish
  job jobs_[capacity];
  uint32_t free_ = 0;  // the free list
  uint32_t first_queued_ = no_slot;
  uint32_t last_queued_ = no_slot;
  bool caller_waits_ = false;  // the caller waits on done_
  int idle_ = 0;               // threads waiting on work_
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// How many threads a pool gets on this machine: none when it has no core
// to spare (checksum/digest_worker.h digest_worker_pays), else a few.
[[nodiscard]] int digest_pool_threads();

}  // namespace dovex
