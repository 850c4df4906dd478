// File-system wrappers and small file utilities.
//
// Every change to the file system goes through a do_* wrapper.  With
// --dry-run a changing wrapper reports success and does nothing; while the
// client only lists files, or in a read-only module, it fails with EROFS.
// Wrappers return what the system call returns (-1 and errno on failure) and
// report nothing; callers name the operation and the path.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace dovex {

class beneath_dir_cache;

[[nodiscard]] int do_unlink(const char* path);
[[nodiscard]] int do_symlink(const char* target, const char* path);
[[nodiscard]] int do_link(const char* old_path, const char* new_path);
[[nodiscard]] int do_lchown(const char* path, uid_t uid, gid_t gid);
[[nodiscard]] int do_mknod(const char* path, mode_t mode, dev_t dev);
[[nodiscard]] int do_rmdir(const char* path);
[[nodiscard]] int do_chmod(const char* path, mode_t mode);
[[nodiscard]] int do_rename(const char* old_path, const char* new_path);
[[nodiscard]] int do_mkdir(const char* path, mode_t mode);
// Opens with O_CLOEXEC.  A changing open is refused in a dry run (-1) and
// with EROFS while read-only or listing.
[[nodiscard]] int do_open(const char* path, int flags, mode_t mode);
// Fills the template's trailing X characters with random letters and
// digits.  The name is not looked up: the caller creates it with O_EXCL and
// asks for another name when that fails with EEXIST.  False with errno when
// no name could be made: EROFS while listing or read-only, EINVAL without a
// trailing X; always false in a dry run.
[[nodiscard]] bool do_mktemp(std::string& templ);
// Reads a link's target (not terminated); what readlink() returns.
[[nodiscard]] ssize_t do_readlink(const char* path, char* buf, size_t size);
[[nodiscard]] int do_stat(const char* path, struct stat* st);
[[nodiscard]] int do_lstat(const char* path, struct stat* st);
// do_lstat with names resolved through `cache` (a thread's own; null: the
// process's).
[[nodiscard]] int lstat_through(beneath_dir_cache* cache, const char* path,
                                struct stat* st);
[[nodiscard]] int do_fstat(int fd, struct stat* st);
// Status that follows links only when `follow_links`.
[[nodiscard]] int link_stat(const char* path, struct stat* st,
                            bool follow_links);
// Status that follows links only with --copy-links.
[[nodiscard]] int link_stat(const char* path, struct stat* st);
[[nodiscard]] off_t do_lseek(int fd, off_t offset, int whence);

// How many changes this process has asked of the file system through the
// do_ wrappers and set_modtime (failed ones included: they may have changed
// something).
uint64_t do_change_count();

// For a change that another thread makes with a plain system call: asks, as
// every changing wrapper does, whether it may be made (false in a dry run;
// false with EROFS while listing or read-only) and counts it.
[[nodiscard]] bool do_change_permitted();
// The rename of do_rename with no accounting (see do_change_permitted),
// names resolved through `cache` (a thread's own; null: the process's).
// Names in `cache` for either path are forgotten first.
[[nodiscard]] int rename_through(beneath_dir_cache* cache,
                                 const char* old_path, const char* new_path);

// Sets the modification time to `modtime` and the access time to now.
[[nodiscard]] int set_modtime(const char* path, time_t modtime);
// Creates the missing parent directories of `path` (not its last component).
int create_directory_path(const char* path);
// Writes all of `buf`; returns `len` or the negative result of write().
[[nodiscard]] ssize_t full_write(int fd, const char* buf, size_t len);
// read() retried while interrupted.
[[nodiscard]] ssize_t safe_read(int fd, char* buf, size_t len);
// Copies `source` over `dest` through a temporary name in dest's directory,
// giving the copy `mode`; reports failures itself.  0 or -1; on failure the
// old `dest` stays and no temporary file is left.  A dry run copies nothing
// and returns 0.
[[nodiscard]] int copy_file(const char* source, const char* dest, mode_t mode);
// Unlinks `path`; a busy executable is renamed to .dovexNNN instead.
[[nodiscard]] int robust_unlink(const char* path);
// Renames, moving a busy target out of the way first.
[[nodiscard]] int robust_rename(const char* from, const char* to);

// True and the id when the user or group exists.
bool name_to_uid(const char* name, uid_t* uid);
bool name_to_gid(const char* name, gid_t* gid);

// True when an exclusive lock on the byte range was obtained without waiting.
bool lock_range(int fd, off_t offset, off_t len);

// "ERROR: out of memory in WHERE" / "ERROR: buffer overflow in WHERE", exit 22.
[[noreturn]] void out_of_memory(const char* where);
[[noreturn]] void overflow(const char* where);

// Numbers busy files from .dovex001 again and forgets the changes counted
// (tests only).
void syscall_reset_for_tests();

}  // namespace dovex
