#include "checksum/digest_pool.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "checksum/checksum.h"
#include "checksum/digest_worker.h"
#include "util/beneath.h"
#include "util/exit.h"
#include "util/unique_fd.h"

namespace dovex {
namespace {

// More threads than this find the caller's own thread, which stats and
// sends each entry, the slower side: the files are small on average.
constexpr int most_threads = 4;

int threads_for_tests = -1;

// The pool whose threads the exit path stops, or null.
digest_pool* running_pool = nullptr;

void stop_running_pool(int, const char*, int) {
  if (running_pool)
    running_pool->stop();
}

}  // namespace

int digest_pool_threads() {
  if (threads_for_tests >= 0)
    return threads_for_tests;
  if (!digest_worker_pays())
    return 0;
  // The caller's thread and the peer's process keep two cores busy.
  return std::clamp(usable_cores() - 2, 1, most_threads);
}

void digest_pool_threads_for_tests(int threads) {
  threads_for_tests = threads;
}

digest_pool::digest_pool(int threads) {
  assert(threads > 0 && running_pool == nullptr);
  running_pool = this;
  set_exit_hook(exit_stage::digest_threads, stop_running_pool);
  // The threads inherit the blocked set: no handler ever runs on them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  for (int i = 0; i < threads; ++i)
    threads_.emplace_back(&digest_pool::run, this);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

digest_pool::~digest_pool() {
  stop();
  running_pool = nullptr;
  set_exit_hook(exit_stage::digest_threads, nullptr);
}

digest_ticket digest_pool::submit(int dir_fd, std::string_view name,
                                  int64_t size) {
  digest_ticket t;
  {
    std::lock_guard lock(mutex_);
    if (tail_ - head_ >= window || slot(tail_).state != job_state::free)
      return no_ticket;
    t = tail_;
  }
  // A free slot beyond the tail is the caller's alone: no thread starts a
  // ticket before the tail passes it.  Filled outside the lock, since
  // copying the name may allocate.
  job& j = slot(t);
  j.ticket = t;
  j.dir_fd = dir_fd;
  j.name.assign(name);
  j.size = size;
  j.give_up.store(false);
  j.digested = false;
  {
    std::lock_guard lock(mutex_);
    j.state = job_state::queued;
    ++tail_;
  }
  work_.notify_one();
  return t;
}

void digest_pool::drop_before(digest_ticket t) {
  for (; head_ < t && head_ < tail_; ++head_) {
    job& j = slot(head_);
    if (j.state == job_state::running) {
      // Its slot is freed by the thread once it has let go of the job.
      j.dropped = true;
      j.give_up.store(true);
    } else {
      j.state = job_state::free;
    }
  }
  next_ = std::max(next_, head_);
}

bool digest_pool::take(digest_ticket t, const struct stat& st, uint8_t* sum) {
  std::unique_lock lock(mutex_);
  if (t == no_ticket || t < head_ || t >= tail_)
    return false;
  drop_before(t);
  job& j = slot(t);
  if (j.state == job_state::queued) {
    // No thread has started on it: the caller digests it itself rather
    // than wait.
    j.state = job_state::running;
    next_ = t + 1;
    lock.unlock();
    digest(j, caller_dirs_);
    lock.lock();
    j.state = job_state::done;
  }
  caller_waits_ = true;
  done_.wait(lock, [&j] { return j.state == job_state::done; });
  caller_waits_ = false;
  const bool same_file = j.digested && S_ISREG(st.st_mode) &&
                         j.dev == st.st_dev && j.ino == st.st_ino &&
                         j.length == st.st_size;
  if (same_file)
    std::memcpy(sum, j.sum, sizeof j.sum);
  drop_before(t + 1);
  return same_file;
}

void digest_pool::wait_idle_for_tests() {
  std::unique_lock lock(mutex_);
  caller_waits_ = true;
  done_.wait(lock, [this] {
    for (const job& j : jobs_) {
      if (j.state == job_state::queued || j.state == job_state::running)
        return false;
    }
    return true;
  });
  caller_waits_ = false;
}

void digest_pool::drop_through(digest_ticket t) {
  std::lock_guard lock(mutex_);
  if (t != no_ticket)
    drop_before(t + 1);
}

void digest_pool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (job& j : jobs_) {
      if (j.state == job_state::running)
        j.give_up.store(true);
    }
  }
  work_.notify_all();
  for (std::thread& thread : threads_)
    thread.join();
  threads_.clear();
}

void digest_pool::run() {
  // Directories opened beneath the root for this thread alone.  One that
  // was renamed or removed after it was opened can only make take() say
  // no: whatever it finds there is not the file the caller's status
  // describes.
  beneath_dir_cache dirs;
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || next_ < tail_; });
    if (stopping_)
      return;
    job& j = slot(next_++);
    j.state = job_state::running;
    lock.unlock();
    digest(j, dirs);
    lock.lock();
    if (j.dropped) {
      j.dropped = false;
      j.state = job_state::free;
    } else {
      j.state = job_state::done;
    }
    if (caller_waits_)
      done_.notify_one();
  }
}

void digest_pool::digest(job& j, beneath_dir_cache& dirs) {
  int at = j.dir_fd;
  const char* leaf = j.name.c_str();
  beneath_dir parent;
  std::string parent_leaf;
  if (at == AT_FDCWD) {
    parent = dirs.parent(j.name.c_str(), &parent_leaf);
    if (!parent.ok())
      return;
    at = parent.fd();
    leaf = parent_leaf.c_str();
  }
  // The status first: nothing but a regular file of the wanted size is
  // opened (an open can block, or act, on a device or a pipe).
  struct stat st;
  if (fstatat(at, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || (j.size >= 0 && st.st_size != j.size)) {
    return;
  }
  const unique_fd fd(
      openat(at, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat fst;
  if (!fd || fstat(fd.get(), &fst) != 0 || fst.st_dev != st.st_dev ||
      fst.st_ino != st.st_ino || (j.size >= 0 && fst.st_size != j.size)) {
    return;
  }
  if (!file_checksum_fd(fd.get(), j.sum, fst.st_size, &j.give_up))
    return;
  j.dev = fst.st_dev;
  j.ino = fst.st_ino;
  j.length = fst.st_size;
  j.digested = true;
}

}  // namespace dovex
