// The generator.  It is the only writer of the connection on the receiving
// side; everything it sends goes through the output buffer.
#include "delta/generator.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

#include "checksum/checksum.h"
#include "checksum/digest_pool.h"
#include "delta/attributes.h"
#include "delta/backup.h"
#include "delta/deletion.h"
#include "delta/dest_status.h"
#include "delta/fileio.h"
#include "delta/hlink.h"
#include "delta/sent_headers.h"
#include "delta/signature.h"
#include "filelist/exclude.h"
#include "filelist/flist.h"
#include "io/io.h"
#include "profile.h"
#include "util/beneath.h"
#include "util/exit.h"
#include "util/limits.h"
#include "util/message.h"
#include "util/options.h"
#include "util/path.h"
#include "util/protocol.h"
#include "util/run_state.h"
#include "util/syscall.h"
#include "util/unique_fd.h"

namespace dovex {
namespace {

constexpr int phase_marker = -1;

bool is_device(mode_t mode) {
  return S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode) || S_ISFIFO(mode);
}

// True during the first pass over the list, where each entry's status may
// have been noted as the list arrived (delta/dest_status.h).
bool first_pass = false;

// The first pass's look-ahead with -c: the destination files of the next
// entries are queued in list order, so that the pool has digested them
// by the time skip_file asks.  Queued are the regular entries the pass
// will check, not the later members of a hard-link group nor names a
// daemon module refuses; the pool opens only a regular file of the
// entry's size.
class sums_ahead {
 public:
  sums_ahead(const file_list* flist, int threads)
      : flist_(flist), pool_(threads) {}

  // Entry `i` is next: what was queued for earlier entries goes, and once
  // fewer than half a window of entries ahead are looked at, the entries up
  // to a window ahead are queued (the pool's threads are woken for a run
  // of files rather than for each).
  void reach(int i) {
    for (; !queued_.empty() && queued_.front().index < i; queued_.pop_front())
      pool_.drop(queued_.front().ticket);
    looked_at_ = std::max(looked_at_, i);
    if (looked_at_ - i > window / 2)
      return;
    const int end = std::min(flist_->count(), i + window);
    for (; looked_at_ < end; ++looked_at_) {
      const file_entry* file = flist_->files[static_cast<size_t>(looked_at_)];
      if (!file->basename || !S_ISREG(file->mode) ||
          (opt.preserve_hard_links && check_hard_link(file)))
        continue;
      const std::string name = f_name(file);
      if (module_excluded(name.c_str(), false))
        continue;
      const digest_ticket t = pool_.submit(AT_FDCWD, name, file->length);
      if (t == no_ticket)
        break;  // the pool is full: queued at a later entry
      queued_.push_back({looked_at_, t});
    }
  }

  // skip_file's sum of `file`, whose basis has the status `st`: true when
  // the pool digested that very file.
  bool take(const file_entry* file, const struct stat& st, uint8_t* sum) {
    if (queued_.empty() ||
        flist_->files[static_cast<size_t>(queued_.front().index)] != file)
      return false;
    const digest_ticket t = queued_.front().ticket;
    queued_.pop_front();
    return pool_.take(t, st, sum);
  }

 private:
  // Entries looked at ahead of the one being checked, at most.
  static constexpr int window = 64;

  struct queued_file {
    int index;
    digest_ticket ticket;
  };

  const file_list* flist_;
  digest_pool pool_;
  std::deque<queued_file> queued_;  // in list order
  int looked_at_ = 0;               // entries before it were considered
};

// The first pass's look-ahead while it runs with -c and a pool; null
// otherwise.
sums_ahead* first_pass_sums = nullptr;

// Status of the destination; a dry run into a directory it did not create
// sees nothing there.
int dest_stat(const char* fname, const file_entry* file, struct stat* st) {
  if (run.dest_missing) {
    errno = ENOENT;
    return -1;
  }
  int noted;
  if (first_pass && dest_status_take(file, st, &noted))
    return noted;
  return link_stat(fname, st);
}

// Removes what is at `fname` to make room for an entry of another type;
// with -b the old entry is kept instead.  False (reported) when it stays.
bool clear_the_way(const char* fname) {
  if (opt.make_backups) return make_backup(fname);
  return delete_file(fname) == 0;
}

// Sends the request for entry `i` with the signature of the first `len`
// bytes of `map` in blocks of `n`; its header is noted for the receiver
// before any of it can leave.
void send_request(int f_out, int i, file_map* map, int64_t len, int32_t n) {
  const sum_set head = sum_geometry(len, n);
  sent_header_note(i, {head.count, head.block_length, head.remainder});
  write_int(f_out, i);
  send_sums(map, len, n, f_out);
}

void request_whole(int f_out, int i) {
  if (opt.dry_run) {
    write_int(f_out, i);
    return;
  }
  send_request(f_out, i, nullptr, 0, opt.block_size);
}

// `listed`: -v names a directory whose attributes this call changed.  The
// receiver's last pass repairs what the transfer of the files inside moved
// (their times) and stays silent: the first pass has named the directory.
void make_directory(const char* fname, file_entry* file, bool exists,
                    const struct stat& st, bool listed) {
  if (opt.dry_run) return;
  bool missing = !exists;
  if (exists && !S_ISDIR(st.st_mode)) {
    if (opt.make_backups) {
      if (!make_backup(fname)) return;
    } else if (robust_unlink(fname) != 0) {
      rprintf(KIND_ERROR, "unlink %s : %s\n", fname, strerror(errno));
      run.io_error = 1;
      return;
    }
    missing = true;
  }
  if (missing && do_mkdir(fname, file->mode & 07777) != 0 && errno != EEXIST) {
    bool made = opt.relative_paths && errno == ENOENT &&
                create_directory_path(fname) == 0 &&
                do_mkdir(fname, file->mode & 07777) == 0;
    if (!made) {
      rprintf(KIND_ERROR, "mkdir %s : %s (2)\n", fname, strerror(errno));
      run.io_error = 1;
      return;
    }
  }
  // An existing directory's status is at hand already.
  if (set_perms(fname, file, missing ? nullptr : &st, false) && listed &&
      opt.verbose) {
    rprintf(KIND_INFO, "%s/\n", fname);
  }
}

void make_symlink(const char* fname, file_entry* file, bool exists,
                  const struct stat& st) {
  const char* target = file_link(file);
  if (!target) target = "";
  if (opt.safe_symlinks && unsafe_symlink(target, fname)) {
    if (opt.verbose) {
      rprintf(KIND_INFO, "ignoring unsafe symlink %s -> %s\n", fname, target);
    }
    return;
  }
  if (exists && S_ISLNK(st.st_mode)) {
    std::string now(max_path, '\0');
    ssize_t n = do_readlink(fname, now.data(), now.size() - 1);
    if (n > 0) {
      now.resize(static_cast<size_t>(n));
      if (now == target) {
        set_perms(fname, file, &st, true);
        return;
      }
    }
  }
  if (!clear_the_way(fname)) return;
  if (do_symlink(target, fname) != 0) {
    rprintf(KIND_ERROR,
            profile.earlier_release ? "link %s -> %s : %s\n"
                                    : "symlink %s -> %s : %s\n",
            fname, target, strerror(errno));
    run.io_error = 1;
    return;
  }
  set_perms(fname, file, nullptr, false);
  if (opt.verbose) rprintf(KIND_INFO, "%s -> %s\n", fname, target);
}

void make_device(const char* fname, file_entry* file, bool exists,
                 const struct stat& st) {
  dev_t rdev = static_cast<dev_t>(file_rdev(file));
  if (exists && st.st_mode == file->mode && st.st_rdev == rdev) {
    set_perms(fname, file, &st, true);
    return;
  }
  if (!clear_the_way(fname)) return;
  if (opt.verbose > 2) {
    rprintf(KIND_INFO, "mknod(%s,0%o,0x%x)\n", fname,
            static_cast<unsigned>(file->mode), static_cast<unsigned>(rdev));
  }
  if (do_mknod(fname, file->mode, rdev) != 0) {
    rprintf(KIND_ERROR, "mknod %s : %s\n", fname, strerror(errno));
    run.io_error = 1;
    return;
  }
  set_perms(fname, file, nullptr, false);
  if (opt.verbose) rprintf(KIND_INFO, "%s\n", fname);
}

// The earlier release requests nothing for a file whose basis it cannot
// read: the file stays as it is.  That is a file not brought up to date,
// so the run reports it in its exit code.
void skip_unopenable_basis(const char* fname, const char* basis,
                           const char* why) {
  rprintf(KIND_ERROR, "failed to open %s : %s\n", basis, why);
  rprintf(KIND_ERROR, "skipping %s\n", fname);
  run.io_error = 1;
}

// Sends the request for a regular file with the signature of its basis.
void request_file(const char* fname, file_entry* file, int i, int f_out,
                  const char* basis, const struct stat& st, bool redo,
                  bool basis_is_dest) {
  if (opt.update_only && basis_is_dest && st.st_mtime > file->modtime &&
      !redo) {
    if (opt.verbose > 1) rprintf(KIND_INFO, "%s is newer\n", fname);
    return;
  }
  if (!redo && skip_file(basis, file, st)) {
    if (basis_is_dest) set_perms(fname, file, &st, true);
    return;
  }
  if (opt.dry_run) {
    write_int(f_out, i);
    return;
  }
  if (opt.whole_file) {
    request_whole(f_out, i);
    return;
  }
  unique_fd fd(do_open(basis, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0));
  struct stat fst;
  if (!fd || do_fstat(fd.get(), &fst) != 0 || !S_ISREG(fst.st_mode)) {
    const char* why = !fd ? strerror(errno) : "not a regular file";
    fd.reset();
    if constexpr (profile.earlier_release) {
      skip_unopenable_basis(fname, basis, why);
    } else {
      rprintf(KIND_ERROR, "failed to open %s, continuing : %s\n", basis, why);
      request_whole(f_out, i);
    }
    return;
  }
  file_map_ptr map =
      fst.st_size > 0 ? map_file(fd.get(), fst.st_size) : nullptr;
  if (opt.verbose > 3) {
    rprintf(KIND_INFO, "gen mapped %s of size %.0f\n", basis,
            static_cast<double>(fst.st_size));
  }
  if (opt.verbose > 2) rprintf(KIND_INFO, "sending sums for %d\n", i);
  send_request(f_out, i, map.get(), fst.st_size,
               adapt_block_size(*file, opt.block_size));
}

void generate_regular(const char* fname, file_entry* file, int i, int f_out,
                      bool exists, int stat_errno, const struct stat& dst,
                      bool redo) {
  std::string basis = fname;
  struct stat st = dst;
  bool have_basis = exists;
  const std::optional<std::string> compare_dest = user_dir(opt.compare_dest);
  if (!exists && compare_dest) {
    std::string alt = *compare_dest + "/" + fname;
    struct stat ast;
    // A daemon module's refused files are no basis: their blocks would
    // reach the client through the new file.
    if (alt.size() < max_path && link_stat(alt.c_str(), &ast) == 0 &&
        S_ISREG(ast.st_mode) && !module_excluded(alt.c_str(), false)) {
      basis = alt;
      st = ast;
      have_basis = true;
    }
  }
  if (!have_basis) {
    if (stat_errno == ENOENT) {
      request_whole(f_out, i);
    } else {
      // The destination cannot be examined: an error of the run.
      rprintf(KIND_ERROR, "recv_generator failed to open %s : %s\n", fname,
              strerror(stat_errno));
      run.io_error = 1;
    }
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    if (!clear_the_way(fname)) return;
    request_whole(f_out, i);
    return;
  }
  request_file(fname, file, i, f_out, basis.c_str(), st, redo,
               basis == fname);
}

}  // namespace

bool skip_file(const char* fname, const file_entry* file,
               const struct stat& st) {
  if (st.st_size != file->length) return false;
  if (opt.always_checksum && S_ISREG(st.st_mode)) {
    uint8_t sum[sum_length];
    if (!first_pass_sums || !first_pass_sums->take(file, st, sum))
      file_checksum(fname, sum, st.st_size);
    const uint8_t* theirs = file_sum(file);
    size_t n = protocol_at_least(full_flist_sum_protocol) ? sum_length : 2;
    return theirs && memcmp(sum, theirs, n) == 0;
  }
  if (opt.size_only) return true;
  if (opt.ignore_times) return false;
  return st.st_mtime == file->modtime;
}

void recv_generator(const char* fname, file_list* flist, int i, int f_out,
                    bool redo) {
  if (run.list_only) return;
  if (opt.verbose > 2) rprintf(KIND_INFO, "recv_generator(%s,%d)\n", fname, i);
  file_entry* file = flist->files[static_cast<size_t>(i)];
  struct stat st;
  bool exists = dest_stat(fname, file, &st) == 0;
  int stat_errno = exists ? 0 : errno;
  // A daemon module's rules: neither the entry as it arrives nor the one of
  // another type it would replace may be one they refuse.
  if (module_excluded(fname, S_ISDIR(file->mode)) ||
      (exists && S_ISDIR(st.st_mode) != S_ISDIR(file->mode) &&
       module_excluded(fname, S_ISDIR(st.st_mode)))) {
    return;
  }
  const bool last_pass = f_out == -1;
  if (opt.only_existing && !exists && stat_errno == ENOENT) {
    if (opt.verbose > 1 && !last_pass)
      rprintf(KIND_INFO, "not creating %s\n", fname);
    return;
  }
  if (exists && !opt.preserve_perms &&
      S_ISDIR(st.st_mode) == S_ISDIR(file->mode)) {
    file->mode = static_cast<uint16_t>((file->mode & S_IFMT) |
                                       (st.st_mode & ~S_IFMT));
  }
  if (S_ISDIR(file->mode)) {
    make_directory(fname, file, exists, st, !last_pass);
    return;
  }
  if (last_pass) return;
  if (opt.preserve_links && S_ISLNK(file->mode)) {
    make_symlink(fname, file, exists, st);
    return;
  }
  if (run.am_root && opt.preserve_devices && is_device(file->mode)) {
    make_device(fname, file, exists, st);
    return;
  }
  // A later member of a hard-link group is linked once the first is in.
  if (opt.preserve_hard_links && check_hard_link(file)) {
    if (opt.verbose > 1)
      rprintf(KIND_INFO, "%s is a hard link\n", f_name(file).c_str());
    return;
  }
  if (!S_ISREG(file->mode)) {
    rprintf(KIND_INFO, "skipping non-regular file %s\n", fname);
    return;
  }
  generate_regular(fname, file, i, f_out, exists, stat_errno, st, redo);
}

void generate_files(int f_out, file_list* flist, const char* local_name,
                    int f_recv) {
  if (opt.verbose > 2) {
    rprintf(KIND_INFO, "generator starting pid=%d count=%d\n",
            static_cast<int>(getpid()), flist->count());
  }
  first_pass = true;
  std::optional<sums_ahead> ahead;
  if (opt.always_checksum && !local_name && !run.dest_missing &&
      digest_pool_threads() > 0) {
    ahead.emplace(flist, digest_pool_threads());
  }
  first_pass_sums = ahead ? &*ahead : nullptr;
  for (int i = 0; i < flist->count(); ++i) {
    file_entry* file = flist->files[static_cast<size_t>(i)];
    if (!file->basename) continue;
    if (first_pass_sums)
      first_pass_sums->reach(i);
    // Files must be creatable inside a directory whose final mode forbids
    // it; the receiver's last pass gives directories their real mode.
    bool bumped = !run.am_root && S_ISDIR(file->mode);
    uint16_t saved_mode = file->mode;
    if (bumped) file->mode |= S_IWUSR;
    std::string name = local_name ? local_name : f_name(file);
    recv_generator(name.c_str(), flist, i, f_out);
    if (bumped) file->mode = saved_mode;
  }
  first_pass = false;
  first_pass_sums = nullptr;
  ahead.reset();
  dest_status_free();

  // The second pass requests each file it is given whatever the quick
  // check says (recv_generator's `redo`).  It has no time limit: it waits
  // on the receiver, which may take long over the first pass's files
  // while nothing moves here.
  csum_length = sum_length;
  if (opt.verbose > 2) rprintf(KIND_INFO, "generate_files phase=%d\n", 1);
  write_int(f_out, phase_marker);
  io_set_timeout(0);
  if (!protocol_at_least(redo_phase_protocol)) return;

  for (;;) {
    int i = read_int(f_recv);
    if (i == phase_marker) break;
    if (i < 0 || i >= flist->count() ||
        !flist->files[static_cast<size_t>(i)]->basename) {
      fatal(EXIT_PROTOCOL, "invalid redo index %d (count=%d)\n", i,
            flist->count());
    }
    file_entry* file = flist->files[static_cast<size_t>(i)];
    std::string name = local_name ? local_name : f_name(file);
    recv_generator(name.c_str(), flist, i, f_out, true);
  }

  if (opt.verbose > 2) rprintf(KIND_INFO, "generate_files phase=%d\n", 2);
  write_int(f_out, phase_marker);
}

}  // namespace dovex
