// Backups (-b): the receiving side keeps the previous version of every file
// it replaces, and of every entry the deletion pass would remove.
//
// Two forms.  The simple one renames NAME to NAME + --suffix in place.  With
// --backup-dir the old entry moves into a parallel tree at the same relative
// path; the tree's directories are created on demand with the attributes of
// their counterparts, and a move onto another file system becomes a copy
// and a removal.
//
// Calling sequence of a caller about to replace or delete NAME:
//   if (!make_backup(name)) { leave NAME as it is; }   // already reported
// Names are relative to the destination (the working directory of the
// receiving side); every change goes through the dry-run aware wrappers.
#pragma once

#include <sys/types.h>

#include <string>

namespace dovex {

// Keeps the entry at `fname` in the form the options choose.  True when the
// old version is safe, or there was nothing to keep, and the caller may
// replace or delete it; false when it was not kept: the failure has been
// reported, io_error is set and the entry is still there.  A backup name
// that a daemon module's rules refuse is such a failure.
[[nodiscard]] bool make_backup(const char* fname);

// The simple form: renames `fname` to `fname` + --suffix.  Same result as
// make_backup.
[[nodiscard]] bool make_simple_backup(const char* fname);

// The tree form: moves (or recreates) `fname` at --backup-dir/`fname` and
// gives it the attributes the old entry had.  Same result as make_backup.
// A directory leaves an empty copy behind in the tree and goes only when
// it is empty; a device node is recreated only by root with -D.
[[nodiscard]] bool keep_backup(const char* fname);

// Creates the directories of the backup tree `bak_path` that lead to the
// backup of `fname` (not its last component); those that mirror a
// directory of `fname` get that directory's time, owner, group and mode.
// Failures are reported; the caller's next step shows whether it matters.
void make_bak_dir(const char* fname, const char* bak_path);

// Moves `src` to `dst`: a rename, creating missing directories of `dst`
// (mode 0755) on ENOENT, and a copy (mode 0600, through a temporary name)
// followed by removal of `src` when they lie on different file systems.
// False with errno when it did not succeed within four attempts.
[[nodiscard]] bool robust_move(const char* src, const char* dst);

// Creates the directory that holds `path`, and any missing ancestors.  True
// when it created it; false when it existed, `path` has no directory part,
// or creation failed.
bool make_dir(const char* path, mode_t mode);

// True when the deletion pass should delete `name` rather than back it up:
// it is itself a backup (longer than --suffix and ending with it).
bool is_backup_name(const std::string& name);

// Forgets the mirrored directories and that the backup directory was
// announced (tests only).
void backup_reset_for_tests();

}  // namespace dovex
