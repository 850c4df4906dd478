#include "delta/dest_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "checksum/digest_worker.h"
#include "filelist/flist.h"
#include "util/beneath.h"
#include "util/options.h"
#include "util/run_state.h"
#include "util/signals.h"
#include "util/syscall.h"
#include "util/unique_fd.h"

namespace dovex {
namespace {

// What the generator reads of a status, or the error of the look-up.
// The device and inode tell a whole-file sum digested ahead whether it is
// this file's (checksum/digest_pool.h).
struct noted_status {
  int32_t err;  // 0: found
  uint32_t mode;
  uint32_t uid;
  uint32_t gid;
  int64_t size;
  int64_t mtime;
  uint64_t rdev;
  uint64_t dev;
  uint64_t ino;
};

// Names are looked up in batches of this many, each batch's statuses in a
// chunk of their own: a helper thread fills its batch's chunk while more
// chunks are added for the entries still arriving.
constexpr size_t batch_size = 256;
// Helper threads where the machine has cores to spare: the receiving
// thread reads and decodes the list, they look its names up.
constexpr int helper_threads = 2;

// The names of a batch, each ended by a zero byte, and the chunk their
// statuses go to, in the same order.
struct lookup_batch {
  std::string names;
  noted_status* statuses = nullptr;
};

struct lookup_helpers {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<lookup_batch> pending;  // handed over, not yet taken
  bool stopping = false;
  std::vector<std::thread> threads;
};

std::vector<std::unique_ptr<noted_status[]>> chunks;
uint32_t noted_count = 0;  // statuses handed out, in all chunks
lookup_batch filling;      // the batch the arriving entries go to
int threads_wanted = 0;    // helpers to start for this list
lookup_helpers helpers;
bool noting = false;
bool confirmed = false;
// The directory noted in, and the count of changes when noting ended.
dev_t noted_dev = 0;
ino_t noted_ino = 0;
uint64_t changes_at_end = 0;

noted_status status_of(const struct stat& st) {
  noted_status noted{};
  noted.mode = st.st_mode;
  noted.uid = st.st_uid;
  noted.gid = st.st_gid;
  noted.size = st.st_size;
  noted.mtime = st.st_mtime;
  noted.rdev = st.st_rdev;
  noted.dev = st.st_dev;
  noted.ino = st.st_ino;
  return noted;
}

// Looks up the names of `batch` beneath the root, through `dirs` (a
// helper's own; null: the process's).
void look_up(const lookup_batch& batch, beneath_dir_cache* dirs) {
  const char* name = batch.names.data();
  const char* const end = name + batch.names.size();
  for (noted_status* slot = batch.statuses; name < end; ++slot) {
    struct stat st;
    if (lstat_through(dirs, name, &st) == 0) {
      *slot = status_of(st);
    } else {
      *slot = noted_status{};
      slot->err = errno != 0 ? errno : EIO;
    }
    name += strlen(name) + 1;
  }
}

void run_helper() {
  beneath_dir_cache dirs;
  std::unique_lock lock(helpers.mutex);
  for (;;) {
    helpers.changed.wait(
        lock, [] { return !helpers.pending.empty() || helpers.stopping; });
    if (helpers.pending.empty())
      return;  // stopping, and every batch is done
    lookup_batch batch = std::move(helpers.pending.front());
    helpers.pending.pop_front();
    lock.unlock();
    look_up(batch, &dirs);
    lock.lock();
  }
}

void start_helpers() {
  for (int i = 0; i < threads_wanted; ++i)
    helpers.threads.push_back(start_thread_without_signals(run_helper));
}

// Waits until every batch handed over is looked up and ends the helpers.
void stop_helpers() {
  if (helpers.threads.empty())
    return;
  {
    std::lock_guard lock(helpers.mutex);
    helpers.stopping = true;
  }
  helpers.changed.notify_all();
  for (std::thread& t : helpers.threads)
    t.join();
  helpers.threads.clear();
  helpers.stopping = false;
}

// Hands the batch being filled to a helper, or looks it up here.
void hand_over() {
  if (filling.names.empty())
    return;
  lookup_batch batch = std::move(filling);
  filling = lookup_batch{};
  if (threads_wanted == 0) {
    look_up(batch, nullptr);
    return;
  }
  {
    std::lock_guard lock(helpers.mutex);
    if (helpers.threads.empty())
      start_helpers();
    helpers.pending.push_back(std::move(batch));
  }
  helpers.changed.notify_one();
}

// The slot for the next status, in the batch being filled.
uint32_t add_slot() {
  if (filling.names.empty()) {
    chunks.push_back(std::make_unique<noted_status[]>(batch_size));
    filling.statuses = chunks.back().get();
  }
  return ++noted_count;
}

const noted_status& slot(uint32_t index) {
  return chunks[index / batch_size][index % batch_size];
}

}  // namespace

int dest_status_threads() {
  return digest_worker_pays() ? helper_threads : 0;
}

void dest_status_begin(const char* dir, int threads) {
  dest_status_free();
  // A listing looks nothing up; in a daemon module, and with links
  // followed (some of them out of the root), names resolve in ways that
  // only the final root settles.
  if (run.list_only || run.am_daemon || opt.copy_links || beneath_root() >= 0)
    return;
  // The user's own name for the destination, looked up as get_local_name
  // looks it up; only a directory that exists now can be noted in.
  struct stat st;
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
    return;
  unique_fd fd(open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd || fstat(fd.get(), &st) != 0)
    return;
  noted_dev = st.st_dev;
  noted_ino = st.st_ino;
  beneath_set_root(fd.release());  // the root owns it from here
  threads_wanted = threads;
  noting = true;
}

void dest_status_note(file_entry* file) {
  if (!noting)
    return;
  file->dest_status = 0;
  const char* base = file->basename;
  if (!base || base[0] == '\0' || strcmp(base, "..") == 0)
    return;
  // The name as the generator will have it: the list's cleaning strips
  // one leading "/" of a directory with --relative.  An absolute name is
  // refused later and never looked up here.
  const char* dir = file->dirname;
  if (dir && opt.relative_paths) {
    if (dir[0] == '/')
      ++dir;
    if (dir[0] == '\0')
      dir = nullptr;
  }
  if (dir && (dir[0] == '/' || dir[0] == '\0'))
    return;
  if (noted_count >= std::numeric_limits<uint32_t>::max() - 1)
    return;
  file->dest_status = add_slot();
  if (dir) {
    filling.names += dir;
    filling.names += '/';
  }
  filling.names += base;
  filling.names += '\0';
  if (noted_count % batch_size == 0)
    hand_over();
}

void dest_status_end() {
  if (!noting)
    return;
  noting = false;
  hand_over();
  stop_helpers();
  changes_at_end = do_change_count();
  beneath_set_root(-1);
}

void dest_status_confirm(int root_fd) {
  if (noted_count == 0)
    return;
  struct stat st;
  confirmed = root_fd >= 0 && fstat(root_fd, &st) == 0 &&
              st.st_dev == noted_dev && st.st_ino == noted_ino;
  if (!confirmed)
    dest_status_free();
}

bool dest_status_take(const file_entry* file, struct stat* st, int* result) {
  if (!confirmed || file->dest_status == 0 || file->dest_status > noted_count)
    return false;
  if (do_change_count() != changes_at_end) {
    dest_status_free();
    return false;
  }
  const noted_status& noted = slot(file->dest_status - 1);
  if (noted.err != 0) {
    errno = noted.err;
    *result = -1;
    return true;
  }
  memset(st, 0, sizeof *st);
  st->st_mode = static_cast<mode_t>(noted.mode);
  st->st_uid = static_cast<uid_t>(noted.uid);
  st->st_gid = static_cast<gid_t>(noted.gid);
  st->st_size = static_cast<off_t>(noted.size);
  st->st_mtime = static_cast<time_t>(noted.mtime);
  st->st_rdev = static_cast<dev_t>(noted.rdev);
  st->st_dev = static_cast<dev_t>(noted.dev);
  st->st_ino = static_cast<ino_t>(noted.ino);
  *result = 0;
  return true;
}

void dest_status_free() {
  stop_helpers();  // none may still write into the chunks
  chunks.clear();
  chunks.shrink_to_fit();
  noted_count = 0;
  filling = lookup_batch{};
  confirmed = false;
}

}  // namespace dovex
