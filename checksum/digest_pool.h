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
// replaced or resized since, one the thread could not open, one no thread
// has started on yet) take() says no and the caller digests the file itself
// with file_checksum(), exactly as without the pool.  So the sums, and all
// that depends on them, are the same with threads and without.
//
// The threads make system calls only (no messages, no process-wide state)
// and run with every signal blocked.  A name resolves relative to the
// directory descriptor queued with it, which the caller keeps open until
// it has moved past that file; or, queued with AT_FDCWD, as do_open would
// resolve it: beneath the destination root when one is set (util/beneath.h),
// through directories each thread opens itself.  Only a regular file is
// opened, never through a final symbolic link and never one of another
// size than the caller asked for.
//
// Calling sequence, all on one thread:
//   digest_pool pool(digest_pool_threads());        // when that is > 0
//   digest_ticket t = pool.submit(dir_fd, name);     // ahead, in order
//   ...
//   if (!pool.take(t, st, sum))
//     file_checksum(name, sum, st.st_size);
// Tickets are taken in the order they were handed out: taking one drops
// the files queued before it that were not taken, as drop_through() does.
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

// Names a queued file; tickets grow in the order they are handed out.
using digest_ticket = uint64_t;
inline constexpr digest_ticket no_ticket = 0;

class digest_pool {
 public:
  // Files queued or being digested at most.
  static constexpr size_t window = 64;

  // Starts `threads` (> 0) threads.
  explicit digest_pool(int threads);
  ~digest_pool();
  digest_pool(const digest_pool&) = delete;
  digest_pool& operator=(const digest_pool&) = delete;

  // Queues `name` (see above for how it resolves); with `size` >= 0 only a
  // file of that size is digested.  no_ticket when `window` files are in
  // the pool already.
  [[nodiscard]] digest_ticket submit(int dir_fd, std::string_view name,
                                     int64_t size = -1);

  // True with the sum in `sum` when ticket `t` was digested from the very
  // file `st` describes (device, inode, size); false for no_ticket, a
  // ticket dropped already, or any other outcome.  Waits while a thread is
  // still on it; one that no thread has started on is digested here.
  [[nodiscard]] bool take(digest_ticket t, const struct stat& st, uint8_t* sum);

  // Drops the files queued up to and including ticket `t`; a thread busy
  // with one gives it up.
  void drop_through(digest_ticket t);

  // Ends the threads: a file being digested is given up, queued ones are
  // left for take().  Called by the destructor and the exit path.
  void stop();

  // Waits until no thread works and nothing is queued (tests only: files
  // can then change behind the pool's back).  Needs running threads.
  void wait_idle_for_tests();

 private:
  enum class job_state : uint8_t { free, queued, running, done };

  struct job {
    // Set by the caller while free.
    digest_ticket ticket = no_ticket;
    int dir_fd = -1;
    std::string name;
    int64_t size = -1;
    // Guarded by the mutex.
    job_state state = job_state::free;
    bool dropped = false;  // running, but no longer wanted
    std::atomic<bool> give_up{false};
    // The outcome, written by the thread while running.
    bool digested = false;
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t length = 0;
    uint8_t sum[16] = {};
  };

  job& slot(digest_ticket t) { return jobs_[t % window]; }
  // Drops tickets below `t`, the lock held.
  void drop_before(digest_ticket t);
  void run();
  // Opens and digests the job's file; only the outcome fields change.
  static void digest(job& j, beneath_dir_cache& dirs);

  // Directories the caller's thread opens beneath the root for digest().
  beneath_dir_cache caller_dirs_;

  std::mutex mutex_;
  std::condition_variable work_;  // the threads wait for a job
  std::condition_variable done_;  // the caller waits for one to finish
  job jobs_[window];
  digest_ticket head_ = 1;     // oldest ticket neither taken nor dropped
  digest_ticket next_ = 1;     // next ticket for a thread to start
  digest_ticket tail_ = 1;     // next ticket to hand out
  bool caller_waits_ = false;  // the caller waits on done_
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// How many threads a pool gets on this machine: none when it has no core
// to spare (checksum/digest_worker.h digest_worker_pays), else a few.
[[nodiscard]] int digest_pool_threads();

// Makes digest_pool_threads() answer `threads`; -1 gives the machine's
// answer again (tests only).
void digest_pool_threads_for_tests(int threads);

}  // namespace dovex
