// The receiver child of the receiving side.
#include "delta/receiver.h"
#include "delta/receiver_temps.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "checksum/checksum.h"
#include "delta/attributes.h"
#include "delta/backup.h"
#include "delta/deletion.h"
#include "delta/fileio.h"
#include "delta/finisher.h"
#include "delta/generator.h"
#include "delta/hlink.h"
#include "delta/sent_headers.h"
#include "delta/partial_file.h"
#include "delta/signature.h"
#include "delta/token.h"
#include "delta/transfer_log.h"
#include "filelist/exclude.h"
#include "filelist/flist.h"
#include "io/io.h"
#include "io/log.h"
#include "util/beneath.h"
#include "util/exit.h"
#include "util/limits.h"
#include "util/message.h"
#include "util/options.h"
#include "util/progress.h"
#include "util/protocol.h"
#include "util/run_state.h"
#include "util/signals.h"
#include "util/syscall.h"
#include "util/unique_fd.h"

namespace dovex {
namespace {

constexpr int phase_marker = -1;
// The longest last component a file system takes.
constexpr size_t max_component = 255;
// ".", "." and six random characters around the name.
constexpr size_t tmp_affixes = 8;
constexpr int create_attempts = 100;

// The basis file of one received file: the destination or the compare-dest
// copy, opened so that neither a link nor a FIFO swapped in can mislead us.
// The map is declared after the descriptor it reads, so it goes first.
struct basis_file {
  unique_fd fd;
  std::string name;
  int64_t size = 0;
  struct stat st {};  // its status when it was opened
  file_map_ptr map;
};

int open_basis(const std::string& name) {
  return do_open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
}

// Opens the basis; false when the file's data must be dropped.
bool prepare_basis(const char* fname, file_entry* file, basis_file* basis) {
  basis->name = fname;
  basis->fd.reset(open_basis(basis->name));
  const std::optional<std::string> compare_dest = user_dir(opt.compare_dest);
  if (!basis->fd && compare_dest) {
    // Not a file a daemon module refuses, whatever blocks the peer names.
    std::string alt = *compare_dest + "/" + fname;
    if (!module_excluded(alt.c_str(), false)) {
      basis->name = std::move(alt);
      basis->fd.reset(open_basis(basis->name));
    }
  }
  if (!basis->fd)
    return true;  // no basis: the whole file comes
  struct stat st;
  if (do_fstat(basis->fd.get(), &st) != 0) {
    rprintf(KIND_ERROR, "fstat %s : %s\n", basis->name.c_str(),
            strerror(errno));
    run.io_error = 1;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    rprintf(KIND_ERROR, "%s : not a regular file (recv_files)\n",
            basis->name.c_str());
    run.io_error = 1;
    return false;
  }
  if (!opt.preserve_perms) {
    file->mode = static_cast<uint16_t>((file->mode & S_IFMT) |
                                       (st.st_mode & 07777));
  }
  basis->size = st.st_size;
  basis->st = st;
  if (st.st_size > 0) {
    basis->map = map_file(basis->fd.get(), st.st_size);
    if (opt.verbose > 2) {
      rprintf(KIND_INFO, "recv mapped %s of size %.0f\n", basis->name.c_str(),
              static_cast<double>(st.st_size));
    }
  }
  return true;
}

// Creates the temporary file with a fresh random name; -1 (reported) when
// none could be made.
int create_tmpfile(const std::string& templ, const char* fname,
                   const file_entry* file, std::string* tmp) {
  bool made_dirs = false;
  for (int attempt = 0; attempt < create_attempts; ++attempt) {
    *tmp = templ;
    if (!do_mktemp(*tmp)) {
      rprintf(KIND_ERROR, "mktemp %s failed\n", templ.c_str());
      run.io_error = 1;
      return -1;
    }
    int fd = do_open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                     file->mode & 0700);
    if (fd >= 0) {
      receiver_temp_note(*tmp, fd);
      return fd;
    }
    if (errno == EEXIST) continue;
    if (errno == ENOENT && opt.relative_paths && !made_dirs) {
      made_dirs = true;
      create_directory_path(tmp->c_str());
      continue;
    }
    break;
  }
  rprintf(KIND_ERROR, "cannot create %s : %s\n", tmp->c_str(),
          strerror(errno));
  (void)fname;
  run.io_error = 1;
  return -1;
}

// Set by receive_data when writing the rebuilt copy failed (reported).
bool output_failed = false;

// "write failed on FNAME : REASON", counted as a file error.
void report_write_error(const char* fname) {
  const char* reason = errno != 0 ? strerror(errno) : "short write";
  rprintf(KIND_ERROR, "write failed on %s : %s\n", fname, reason);
  run.io_error = 1;
}

// A failed write ends the file, not the run: the copy is dropped, the
// destination keeps its old contents and io_error makes the exit code 11.
// Ending the receiver here instead would leave its exit code to the other
// processes, which only see a connection that broke.
void report_write_failure(const char* fname) {
  report_write_error(fname);
  output_failed = true;
}

// Writes rebuilt data unless in discard mode or after a failed write.
void write_output(int fd, const char* buf, size_t len, const char* fname) {
  if (fd == -1 || output_failed)
    return;
  errno = 0;
  if (write_file(fd, buf, len) != static_cast<ssize_t>(len)) {
    report_write_failure(fname);
  }
}

// The rest of a verified copy's way once it is closed, on the receiver's
// thread: a delayed write error drops it; else it goes in place (unless
// the finisher's thread did that already) and gets owner and group.
void settle_verified_copy(finished_file& f) {
  if (f.close_errno != 0) {
    errno = f.close_errno;
    report_write_error(f.fname.c_str());
    (void)do_unlink(f.tmp.c_str());
    return;
  }
  if (opt.verbose > 2) {
    rprintf(KIND_INFO, "renaming %s to %s\n", f.tmp.c_str(), f.fname.c_str());
  }
  const struct stat* st = f.have_st ? &f.st : nullptr;
  if (f.renamed) {
    set_perms(f.fname.c_str(), f.file, st, false);
    return;
  }
  finish_transfer(f.fname.c_str(), f.tmp.c_str(), f.file, nullptr, st);
}

[[noreturn]] void bad_reference(int32_t block, int32_t count) {
  fatal(EXIT_PROTOCOL, "invalid block reference %d (count=%d) in recv_files\n",
        block, count);
}

// The blocks the sender refers to, as its header describes them.
struct block_layout {
  int32_t count = 0;
  int32_t length = 0;
  int32_t remainder = 0;  // length of the last block when it is shorter

  int32_t block_length(int32_t block) const {
    return (block == count - 1 && remainder) ? remainder : length;
  }
};

// The header the sender echoes must be the one the generator sent for the
// file (the signature of its basis, or the empty one): any other would let
// a few bytes of stream stand for blocks the basis does not have.
void check_echoed_header(const block_layout& got, const sum_header& sent,
                         const char* fname) {
  if (got.count == sent.count && got.length == sent.length &&
      got.remainder == sent.remainder)
    return;
  report_peer_text(KIND_ERROR,
                   "sender's block header count=%d n=%d rem=%d for %s does "
                   "not match the one sent (count=%d n=%d rem=%d)\n",
                   got.count, got.length, got.remainder, fname, sent.count,
                   sent.length, sent.remainder);
  exit_cleanup(EXIT_STREAM_IO);
}

// Where the rebuilt data of one file goes.  In most updates a file's
// content has not changed, only its time; rebuilding such a file and
// renaming it over the old one would write every byte again.  So when
// may_keep() allows it, the temporary file waits: while the data is the
// basis's blocks in order from the first, nothing is written; the first
// token that departs from that creates it and writes the blocks matched so
// far into it.  A copy that never departs and ends where the basis ends is
// the basis itself, and the destination stays.
struct rebuilt_output {
  int fd = -1;            // the temporary file; -1 while none (or discard)
  std::string tmp;        // its name
  bool deferred = false;  // not created yet (see above)
  bool dropped = false;   // creating it failed (reported): the rest of the
                          // file's data is read and dropped
  // What creating it takes (create_output).
  const std::string* templ = nullptr;
  const char* fname = nullptr;
  file_entry* file = nullptr;
  basis_file* basis = nullptr;
};

// Creates the temporary file and registers it with the exit path; false
// (reported) when it cannot be made.
bool create_output(rebuilt_output* out) {
  out->fd = create_tmpfile(*out->templ, out->fname, out->file, &out->tmp);
  if (out->fd < 0)
    return false;
  // The exit path gets both descriptors as plain numbers: a process that
  // ends during the file ends in _exit and never destroys the basis.
  // Otherwise the basis closes its own, and the temporary file is closed
  // by receive_one, before the rename.
  cleanup_set(out->tmp.c_str(), out->fname, out->file, out->basis->map.get(),
              out->basis->fd.get(), out->fd);
  preallocate_output(out->fd, out->file->length);
  return true;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// True when the basis is not as it was when it was opened: someone wrote
// to it, cut it or changed its attributes since (any of that moves its
// change time).
bool basis_changed(const basis_file& basis) {
  struct stat st;
  if (fstat(basis.fd.get(), &st) != 0)
    return true;
  return st.st_size != basis.st.st_size ||
         !same_time(st.st_mtim, basis.st.st_mtim) ||
         !same_time(st.st_ctim, basis.st.st_ctim);
}

// Creates the deferred temporary file and writes into it the first
// `blocks` blocks of the basis, which arrived while it waited, one by one
// as they would have been written then.  They are read a second time: a
// basis that changed since it was opened may give other bytes now than
// the checksum covered, so the copy then counts as not verified.
void open_deferred(rebuilt_output* out, file_map* map,
                   const block_layout& layout, int32_t blocks, bool* usable) {
  out->deferred = false;
  if (!create_output(out)) {
    out->dropped = true;
    return;
  }
  for (int32_t block = 0; block < blocks; ++block) {
    // An interrupt while these are written finds no literal data yet, as
    // when they were written on arrival.
    check_signals();
    const int32_t len = layout.block_length(block);
    const char* p = map_ptr(map, int64_t{block} * layout.length, len);
    if (!p) {
      *usable = false;
      return;
    }
    write_output(out->fd, p, static_cast<size_t>(len), out->fname);
  }
  if (blocks > 0 && basis_changed(*out->basis))
    *usable = false;
}

// True when a file created in `dir` now surely gets group `gid`: a
// set-group-id directory gives its own group; another directory gives the
// process's group, or on some file systems its own, so only a directory
// of the process's group answers for sure.
bool new_file_group_is(const std::string& dir, gid_t gid) {
  struct stat st;
  if (do_stat(dir.c_str(), &st) != 0)
    return false;
  if (st.st_mode & S_ISGID)
    return st.st_gid == gid;
  return st.st_gid == getegid() && gid == getegid();
}

// Whether a rebuilt copy that comes out byte for byte its basis may leave
// the destination in place instead of replacing it: only where the kept
// file, once it has its attributes, cannot be told from the replacement
// (but by its inode number).  Everything is checked before the data
// comes, so that a file that must be replaced is written as it arrives.
bool may_keep(const char* fname, const file_entry* file,
              const basis_file& basis, const std::string& templ) {
  // -b and --backup-dir keep the old file under another name and put a new
  // one in its place; with --compare-dest the destination is missing; -S
  // asks for the holes a rewritten copy gets.
  if (opt.make_backups || opt.sparse_files || basis.name != fname)
    return false;
  const struct stat& st = basis.st;
  // The other names of a file with hard links would take on its new time,
  // mode and owner and stay its links, where a replacement leaves them as
  // they were.
  if (st.st_nlink != 1)
    return false;
  // A replacement belongs to this process's user, and has the group a new
  // file gets in the temporary file's directory, where set_perms does not
  // give it the entry's.
  if (!(run.am_root && opt.preserve_uid) && st.st_uid != geteuid())
    return false;
  const size_t slash = templ.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : templ.substr(0, slash + 1);
  const bool group_set = opt.preserve_gid &&
                         !(file->state & FS_GID_UNCHANGED) &&
                         (run.am_root || is_in_group(file->gid));
  // With --temp-dir a copy to another file system is created beside the
  // destination instead: no directory answers for the group then.
  if (!group_set && (opt.tmpdir || !new_file_group_is(dir, st.st_gid)))
    return false;
  // A replacement has none of the old file's extended attributes, ACLs
  // included.
  const int fd = basis.fd.get();
  const ssize_t names = flistxattr(fd, nullptr, 0);
  if (names > 0 || (names < 0 && errno != ENOTSUP))
    return false;
  // An immutable or append-only file cannot be replaced, and that stays
  // reported.
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
      (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)))
    return false;
  // Nor may it stay where no temporary file can be made (a read-only
  // module, a directory this process may not write): that is reported too.
  std::string name = templ;
  if (!do_mktemp(name))
    return false;
  return faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// Leaves the destination, the verified copy, in place with what a renamed
// copy would have: through its descriptor what set_attributes_early gives
// the temporary file (and without -t the time it was written, now), then
// what set_perms gives the file under its name.
void keep_in_place(const char* fname, file_entry* file,
                   const basis_file& basis) {
  const int fd = basis.fd.get();
  if (!opt.preserve_times)
    (void)futimens(fd, nullptr);
  set_attributes_early(fd, file);
  struct stat st;
  const bool have_st = fstat(fd, &st) == 0;
  set_perms(fname, file, have_st ? &st : nullptr, false);
}

// receive_data() into `out`, which may be deferred.
bool receive_tokens(int f_in, file_map* map, int64_t basis_size,
                    const sum_header& sent, rebuilt_output* out,
                    const char* fname, int64_t total_size) {
  block_layout layout;
  layout.count = read_int(f_in);
  layout.length = read_int(f_in);
  layout.remainder = read_int(f_in);
  check_echoed_header(layout, sent, fname);
  sum_init(total_size);
  int64_t offset = 0;
  int32_t in_order = 0;  // while deferred: the blocks received so far
  bool usable = true;    // false once the data cannot be rebuilt
  for (;;) {
    // Tokens served from the read-ahead buffer never wait, and only waits
    // look at signals and the time limit: without this an interrupted
    // receiver would go on rebuilding a large file from matched blocks, and
    // a few bytes naming large blocks over and over could keep it busy
    // past --timeout.
    check_signals();
    check_timeout();
    show_progress(offset, total_size);
    const char* data = nullptr;
    int32_t t = recv_token(f_in, &data);
    if (t == 0)
      break;
    if (t > 0) {
      if (out->deferred)
        open_deferred(out, map, layout, in_order, &usable);
      if (opt.verbose > 3) {
        rprintf(KIND_INFO, "data recv %d at %.0f\n", t,
                static_cast<double>(offset));
      }
      run.stats.literal_data += t;
      cleanup_set_got_literal();
      sum_update(data, static_cast<size_t>(t));
      write_output(out->fd, data, static_cast<size_t>(t), fname);
      offset += t;
      continue;
    }
    int32_t block = -(t + 1);
    if (block >= layout.count)
      bad_reference(block, layout.count);
    int32_t len = layout.block_length(block);
    int64_t at = static_cast<int64_t>(block) * layout.length;
    run.stats.matched_data += len;
    if (opt.verbose > 3) {
      rprintf(KIND_INFO, "chunk[%d] of size %d at %.0f offset=%.0f\n", block,
              len, static_cast<double>(at), static_cast<double>(offset));
    }
    if (out->deferred && block != in_order)
      open_deferred(out, map, layout, in_order, &usable);
    // A basis that vanished or shrank since the generator read it cannot
    // supply the block: the copy fails verification and is redone.
    const char* p =
        map && at + len <= basis_size ? map_ptr(map, at, len) : nullptr;
    if (!p) {
      usable = false;
      see_token(nullptr, len);  // keeps a compressed stream decodable
    } else {
      see_token(p, len);
      sum_update(p, static_cast<size_t>(len));
      write_output(out->fd, p, static_cast<size_t>(len), fname);
    }
    if (out->deferred)
      ++in_order;
    offset += len;
  }
  end_progress(total_size);
  // Blocks in order that end before the basis does: the new file is the
  // basis's first part, and it is written after all.
  if (out->deferred && (in_order != layout.count || offset != basis_size))
    open_deferred(out, map, layout, in_order, &usable);
  const int fd = out->fd;
  if (fd != -1 && offset > 0) {
    // Also after a failed write, so that no sparse state outlives the file.
    errno = 0;
    if (sparse_end(fd) != 0 && !output_failed)
      report_write_failure(fname);
  }
  // A file that came out shorter than announced (or empty) loses the rest
  // of its reserved space.
  if (fd != -1 && trim_output(fd, offset) != 0 && !output_failed)
    report_write_failure(fname);
  uint8_t mine[sum_length];
  uint8_t theirs[sum_length];
  sum_end(mine);
  if (protocol_at_least(file_sum_protocol)) {
    read_buf(f_in, theirs, sum_length);
    if (opt.verbose > 2)
      rprintf(KIND_INFO, "got file_sum\n");
  } else {
    memcpy(theirs, mine, sum_length);
  }
  if (fd == -1 && !out->deferred)
    return true;
  if (map && map_read_failed(map))
    usable = false;
  return usable && memcmp(mine, theirs, sum_length) == 0;
}

// Receives one requested file; false when its copy did not verify.
void receive_one(int f_in, file_list* flist, int i, const char* local_name,
                 int f_gen, bool second_phase) {
  file_entry* file = flist->files[static_cast<size_t>(i)];
  std::string fname = local_name ? local_name : f_name(file);
  run.stats.num_transferred_files++;
  if (!add_size(run.stats.total_transferred_size, file->length)) {
    report_peer_text(KIND_ERROR,
                     "transferred size beyond 63 bits at %s in recv_files\n",
                     fname.c_str());
    exit_cleanup(EXIT_PROTOCOL);
  }
  if (opt.dry_run) {
    if (!run.am_server) log_transfer(file, fname.c_str());
    return;
  }
  const std::optional<sum_header> sent = sent_header_of(i);
  if (!sent) {
    report_peer_text(KIND_ERROR,
                     "%s (index %d) was not requested in recv_files\n",
                     fname.c_str(), i);
    exit_cleanup(EXIT_PROTOCOL);
  }
  const transfer_stats snapshot = run.stats;
  if (opt.verbose > 2) rprintf(KIND_INFO, "recv_files(%s)\n", fname.c_str());

  basis_file basis;
  if (!prepare_basis(fname.c_str(), file, &basis)) {
    (void)receive_data(f_in, nullptr, 0, *sent, -1, fname.c_str(),
                       file->length);
    return;
  }
  std::optional<std::string> templ = get_tmpname(fname.c_str());
  rebuilt_output out;
  if (templ) {
    out.templ = &*templ;
    out.fname = fname.c_str();
    out.file = file;
    out.basis = &basis;
    out.deferred = may_keep(fname.c_str(), file, basis, *templ);
  }
  if (!out.deferred && (!templ || !create_output(&out))) {
    if (!templ) run.io_error = 1;
    (void)receive_data(f_in, basis.map.get(), basis.size, *sent, -1,
                       fname.c_str(), file->length);
    return;
  }
  if (!run.am_server) log_transfer(file, fname.c_str());
  bool ok = receive_tokens(f_in, basis.map.get(), basis.size, *sent, &out,
                           fname.c_str(), file->length);
  // A temporary file that could not be made after all (reported): the
  // data went nowhere, as when that fails before the data comes.
  if (out.dropped)
    return;
  log_recv(file, &snapshot);
  const int fd = out.fd;
  // A destination that stays must still hold what was verified.
  if (ok && out.deferred && basis_changed(basis))
    ok = false;
  if (ok && !output_failed) {
    if (out.deferred) {
      keep_in_place(fname.c_str(), file, basis);
      cleanup_disable();
      return;
    }
    finished_file done{fd, std::move(out.tmp), std::move(fname), file};
    if (finisher_usable() && do_change_permitted()) {
      finisher_submit(std::move(done), settle_verified_copy);
    } else {
      close_verified_copy(done);
      settle_verified_copy(done);
    }
    cleanup_disable();
    return;
  }
  if (fd != -1) {
    // Delayed write errors (a full disk) show when the file is closed.
    if (close(fd) != 0 && !output_failed)
      report_write_failure(fname.c_str());
    (void)do_unlink(out.tmp.c_str());
  }
  cleanup_disable();
  if (output_failed) {
    output_failed = false;
    return;
  }
  // The rebuilt copy is wrong: it never replaced the destination.
  if (second_phase) {
    rprintf(KIND_ERROR,
            "ERROR: file corruption in %s. File changed during transfer?\n",
            fname.c_str());
    run.io_error = 1;
  } else {
    if (opt.verbose > 1) {
      rprintf(KIND_INFO, "redoing %s(%d)\n", fname.c_str(), i);
    }
    write_int(f_gen, i);
  }
}

}  // namespace

std::optional<std::string> get_tmpname(const char* fname) {
  std::string name = fname;
  size_t slash = name.rfind('/');
  std::string dir = slash == std::string::npos ? "" : name.substr(0, slash);
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  if (opt.tmpdir) {
    // A directory a daemon module's rules refuse gets no temporary files:
    // they go beside the file as without --temp-dir.
    std::string tmpdir = *user_dir(opt.tmpdir);
    if (!module_excluded(tmpdir.c_str(), true))
      dir = std::move(tmpdir);
  }
  // The temporary name is only ours: cut a long base name so that the last
  // component still fits, so long names stay receivable.
  if (base.size() + tmp_affixes > max_component) {
    base.resize(max_component - tmp_affixes);
  }
  std::string tmp = (dir.empty() ? "" : dir + "/") + "." + base + ".XXXXXX";
  if (tmp.size() >= max_path) {
    rprintf(KIND_ERROR, "filename too long\n");
    return std::nullopt;
  }
  return tmp;
}

bool receive_data(int f_in, file_map* map, int64_t basis_size,
                  const sum_header& sent, int fd,
                  const char* fname, int64_t total_size) {
  rebuilt_output out;
  out.fd = fd;
  return receive_tokens(f_in, map, basis_size, sent, &out, fname,
                        total_size);
}

void finish_transfer(const char* fname, const char* fnametmp,
                     file_entry* file, file_map* map, const struct stat* st) {
  (void)map;
  if (opt.make_backups && !make_backup(fname)) {
    // The old version could not be kept (reported): it stays in place.
    rprintf(KIND_ERROR, "backup failed, %s not replaced\n", fname);
    (void)do_unlink(fnametmp);
    run.io_error = 1;
    return;
  }
  if (robust_rename(fnametmp, fname) == 0) {
    set_perms(fname, file, st, false);
    return;
  }
  if (errno == EXDEV) {
    if (copy_file(fnametmp, fname, file->mode & 0700) != 0) {
      rprintf(KIND_ERROR, "copy %s -> %s : %s\n", fnametmp, fname,
              strerror(errno));
      run.io_error = 1;
    } else {
      set_perms(fname, file, nullptr, false);
    }
  } else {
    rprintf(KIND_ERROR, "rename %s -> %s : %s\n", fnametmp, fname,
            strerror(errno));
    run.io_error = 1;
  }
  (void)do_unlink(fnametmp);
}

void recv_files(int f_in, file_list* flist, const char* local_name,
                int f_gen) {
  if (opt.verbose > 2) {
    rprintf(KIND_INFO, "recv_files(%d) starting\n", flist->count());
  }
  bool second_phase = false;
  for (;;) {
    cleanup_disable();
    int i = read_int(f_in);
    if (i == phase_marker) {
      if (second_phase || !protocol_at_least(redo_phase_protocol)) break;
      second_phase = true;
      csum_length = sum_length;
      if (opt.verbose > 2) rprintf(KIND_INFO, "recv_files phase=%d\n", 1);
      write_int(f_gen, phase_marker);
      continue;
    }
    if (i < 0 || i >= flist->count() ||
        !flist->files[static_cast<size_t>(i)]->basename) {
      fatal(EXIT_PROTOCOL, "Invalid file index %d in recv_files (count=%d)\n",
            i, flist->count());
    }
    receive_one(f_in, flist, i, local_name, f_gen, second_phase);
  }
  // Every received file is in place before the destination is looked at
  // as a whole and before the end is reported.
  finisher_drain();
  if (opt.delete_after && opt.recurse && opt.delete_mode && !local_name &&
      flist->count() > 0) {
    delete_files(flist);
  }
  if (opt.preserve_hard_links) do_hard_links(flist);
  // Directories get their final attributes once their contents are in.
  for (int i = 0; i < flist->count(); ++i) {
    file_entry* file = flist->files[static_cast<size_t>(i)];
    if (!file->basename || !S_ISDIR(file->mode)) continue;
    std::string name = local_name ? local_name : f_name(file);
    recv_generator(name.c_str(), flist, i, -1);
  }
  if (opt.verbose > 2) rprintf(KIND_INFO, "recv_files finished\n");
}

}  // namespace dovex
