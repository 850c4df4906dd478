#include "checksum/digest_pool.h"

#include <fcntl.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "checksum/checksum.h"
#include "checksum/digest_worker.h"
#include "util/beneath.h"
#include "util/exit.h"
#include "util/signals.h"
#include "util/unique_fd.h"

namespace dovex {
namespace {

// Three threads keep up with a caller that stats and sends each entry of a
// tree of small files; more only contend with it and with one another (a
// source tree update took longer with four than with three).
constexpr int most_threads = 3;
// How often the caller looks again, giving up its core in between, before
// it sleeps until a thread has finished the file it needs: most files take
// a thread less time than a sleep and a wake-up cost the caller.
constexpr int caller_spins = 200;

// The pool whose threads the exit path stops, or null.
digest_pool* running_pool = nullptr;

void stop_running_pool(int, const char*, int) {
  if (running_pool)
    running_pool->stop();
}

}  // namespace

int digest_pool_threads() {
  if (!digest_worker_pays())
    return 0;
  // The caller's thread and the peer's process keep two cores busy.
  return std::clamp(usable_cores() - 2, 1, most_threads);
}

digest_pool::digest_pool(int threads) {
  assert(threads > 0 && running_pool == nullptr);
  for (uint32_t i = 0; i < capacity; ++i)
    jobs_[i].next = i + 1 < capacity ? i + 1 : no_slot;
  running_pool = this;
  set_exit_hook(exit_stage::digest_threads, stop_running_pool);
  for (int i = 0; i < threads; ++i)
    threads_.push_back(start_thread_without_signals([this] { run(); }));
}

digest_pool::~digest_pool() {
  stop();
  running_pool = nullptr;
  set_exit_hook(exit_stage::digest_threads, nullptr);
}

digest_pool::job* digest_pool::find(digest_ticket t) {
  if (t == no_ticket)
    return nullptr;
  job& j = jobs_[(t - 1) % capacity];
  if (j.generation != (t - 1) / capacity || j.state == job_state::free ||
      j.dropped)
    return nullptr;
  return &j;
}

void digest_pool::free_slot(job& j) {
  j.state = job_state::free;
  j.dropped = false;
  ++j.generation;
  j.next = free_;
  free_ = index_of(j);
}

void digest_pool::unqueue(job& j) {
  (j.prev == no_slot ? first_queued_ : jobs_[j.prev].next) = j.next;
  (j.next == no_slot ? last_queued_ : jobs_[j.next].prev) = j.prev;
  j.state = job_state::running;
}

digest_pool::job* digest_pool::start_oldest() {
  if (first_queued_ == no_slot)
    return nullptr;
  job& j = jobs_[first_queued_];
  unqueue(j);
  return &j;
}

void digest_pool::finished(job& j) {
  if (j.dropped)
    free_slot(j);
  else
    j.state = job_state::done;
  if (caller_waits_)
    done_.notify_one();
}

digest_ticket digest_pool::submit(int dir_fd, std::string_view name,
                                  int64_t size) {
  uint32_t i;
  {
    std::lock_guard lock(mutex_);
    if (free_ == no_slot)
      return no_ticket;
    i = free_;
    free_ = jobs_[i].next;
  }
  // Off the free list and not queued, the slot is the caller's alone.
  // Filled outside the lock, since copying the name may allocate.
  job& j = jobs_[i];
  j.dir_fd = dir_fd;
  j.name.assign(name);
  j.size = size;
  j.give_up.store(false);
  j.digested = false;
  bool wake;
  digest_ticket t;
  {
    std::lock_guard lock(mutex_);
    t = digest_ticket{j.generation} * capacity + i + 1;
    j.state = job_state::queued;
    j.prev = last_queued_;
    j.next = no_slot;
    (last_queued_ == no_slot ? first_queued_ : jobs_[last_queued_].next) = i;
    last_queued_ = i;
    // A thread woken for the first file of a run wakes the next one if
    // there is more (run()): the caller pays for one wake-up a run, not
    // one a file.
    wake = idle_ > 0 && first_queued_ == i;
  }
  if (wake)
    work_.notify_one();
  return t;
}

bool digest_pool::take(digest_ticket t, const struct stat& st, uint8_t* sum) {
  std::unique_lock lock(mutex_);
  job* found = find(t);
  if (!found)
    return false;
  job& j = *found;
  if (j.state == job_state::queued) {
    // No thread has started on it: the caller digests it itself rather
    // than wait.
    unqueue(j);
    lock.unlock();
    digest(j, caller_dirs_);
    lock.lock();
    j.state = job_state::done;
  }
  // While a thread is on it, the caller digests files queued after it.
  for (job* other; j.state != job_state::done && (other = start_oldest());) {
    lock.unlock();
    digest(*other, caller_dirs_);
    lock.lock();
    finished(*other);
  }
  if (j.state != job_state::done) {
    lock.unlock();
    for (int i = 0; i < caller_spins && j.state != job_state::done; ++i)
      std::this_thread::yield();
    lock.lock();
  }
  caller_waits_ = true;
  done_.wait(lock, [&j] { return j.state == job_state::done; });
  caller_waits_ = false;
  const bool same_file = j.digested && S_ISREG(st.st_mode) &&
                         j.dev == st.st_dev && j.ino == st.st_ino &&
                         j.length == st.st_size;
  if (same_file)
    std::memcpy(sum, j.sum, sizeof j.sum);
  free_slot(j);
  return same_file;
}

void digest_pool::drop(digest_ticket t) {
  std::unique_lock lock(mutex_);
  job* j = find(t);
  if (!j)
    return;
  if (j->state == job_state::running) {
    // Its slot is freed by the thread once it has let go of the job.
    j->dropped = true;
    j->give_up.store(true);
    // The caller may close the job's directory once the ticket is spent:
    // a thread still resolving a name there is waited for (it gives up
    // within one read).
    if (j->dir_fd != AT_FDCWD) {
      const uint32_t generation = j->generation;
      caller_waits_ = true;
      done_.wait(lock, [j, generation] { return j->generation != generation; });
      caller_waits_ = false;
    }
    return;
  }
  if (j->state == job_state::queued)
    unqueue(*j);
  free_slot(*j);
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
    ++idle_;
    work_.wait(lock, [this] { return stopping_ || first_queued_ != no_slot; });
    --idle_;
    if (stopping_)
      return;
    job& j = *start_oldest();
    const bool more = first_queued_ != no_slot && idle_ > 0;
    lock.unlock();
    if (more)
      work_.notify_one();
    digest(j, dirs);
    lock.lock();
    finished(j);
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
