#include "delta/finisher.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "checksum/digest_worker.h"
#include "filelist/flist.h"
#include "util/beneath.h"
#include "util/options.h"
#include "util/run_state.h"
#include "util/signals.h"
#include "util/syscall.h"

namespace dovex {
namespace {

// Files handed over and not yet done, at most: each holds a descriptor,
// and a failure is reported at most about this many files late.
constexpr size_t queue_depth = 32;
// The thread is woken for this many files at once (or to drain): a wake-up
// per file would cost each side a futex call for each small file.
constexpr size_t batch = 8;

struct finisher_state {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<finished_file> pending;  // handed over, not yet done
  std::deque<finished_file> done;     // done, not yet settled
  bool busy = false;                  // the thread works on one
  bool draining = false;              // finisher_drain waits for the rest
  bool stopping = false;
  std::thread thread;
  settle_function settle = nullptr;
  bool settling = false;  // on the receiver's thread, inside settle_done
};

finisher_state state;

// What the thread does with one file.  Its names resolve beneath the
// destination root through directories the thread opens itself: the
// process's cache belongs to the receiver's thread.
void finish(finished_file& f, beneath_dir_cache& dirs) {
  close_verified_copy(f);
  if (f.close_errno == 0)
    f.renamed = rename_through(&dirs, f.tmp.c_str(), f.fname.c_str()) == 0;
}

void run_thread() {
  beneath_dir_cache dirs;
  std::unique_lock lock(state.mutex);
  for (;;) {
    state.changed.wait(lock, [] {
      return state.pending.size() >= batch ||
             (!state.pending.empty() && state.draining) || state.stopping;
    });
    if (state.pending.empty())
      return;  // stopping, and everything is done
    // Everything queued goes at once: one lock and one wake-up a batch.
    std::deque<finished_file> taken;
    taken.swap(state.pending);
    state.busy = true;
    lock.unlock();
    state.changed.notify_all();  // room in the queue
    for (finished_file& f : taken)
      finish(f, dirs);
    lock.lock();
    state.busy = false;
    for (finished_file& f : taken)
      state.done.push_back(std::move(f));
    state.changed.notify_all();
  }
}

void start_thread() {
  state.stopping = false;
  state.thread = start_thread_without_signals(run_thread);
}

// Settles the files done so far, in order, outside the lock.
void settle_done() {
  for (;;) {
    finished_file f;
    {
      std::lock_guard lock(state.mutex);
      if (state.done.empty())
        return;
      f = std::move(state.done.front());
      state.done.pop_front();
    }
    state.settling = true;
    state.settle(f);
    state.settling = false;
  }
}

}  // namespace

void set_attributes_early(int fd, const file_entry* file) {
  (void)fchmod(fd, file->mode & 07777);
  if (opt.preserve_times) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = static_cast<time_t>(file->modtime);
    times[1].tv_nsec = 0;
    (void)futimens(fd, times);
  }
}

void close_verified_copy(finished_file& f) {
  set_attributes_early(f.fd, f.file);
  f.have_st = fstat(f.fd, &f.st) == 0;
  if (close(f.fd) != 0)
    f.close_errno = errno != 0 ? errno : EIO;
  f.fd = -1;
}

bool finisher_usable() {
  // A core to spare on the same terms as the digest worker's.  Backups
  // move the old file first, on the receiver's thread.
  return digest_worker_pays() && !opt.make_backups && !opt.dry_run &&
         !run.list_only && !run.read_only;
}

void finisher_submit(finished_file f, settle_function settle) {
  state.settle = settle;
  settle_done();
  // As do_rename would: no directory the process keeps open may stand for
  // a name about to be renamed.
  beneath_forget(f.tmp.c_str());
  beneath_forget(f.fname.c_str());
  std::unique_lock lock(state.mutex);
  if (!state.thread.joinable())
    start_thread();
  state.changed.wait(lock,
                     [] { return state.pending.size() < queue_depth; });
  state.pending.push_back(std::move(f));
  const bool wake = state.pending.size() == batch;
  lock.unlock();
  if (wake)
    state.changed.notify_all();
}

void finisher_drain() {
  if (!state.thread.joinable())
    return;
  {
    std::unique_lock lock(state.mutex);
    state.draining = true;
    state.changed.notify_all();
    state.changed.wait(lock,
                       [] { return state.pending.empty() && !state.busy; });
    state.draining = false;
  }
  if (state.settling)
    return;  // the exit path, ending while a file was settled
  settle_done();
  {
    std::lock_guard lock(state.mutex);
    state.stopping = true;
  }
  state.changed.notify_all();
  state.thread.join();
}

}  // namespace dovex
