// The command-line settings, one record for the whole process.
//
// Filled by parse_arguments() (roles/options.cc) and the entry point
// (main/main.cc) before any work starts, and read-only afterwards: code
// that needs another value takes it as an argument (the file-list walk's
// walk_settings, the stream layer's io_set_timeout()).
// A test resets it with `opt = options{};`.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>

namespace dovex {

struct options {
  int verbose = 0;  // -v, once per use
  int quiet = 0;    // -q, only on the program's own command line

  bool recurse = false;          // -r
  bool relative_paths = false;   // -R
  bool always_checksum = false;  // -c
  bool dry_run = false;          // -n
  bool update_only = false;      // -u
  bool only_existing = false;    // --existing
  bool whole_file = false;       // -W
  bool sparse_files = false;     // -S
  bool one_file_system = false;  // -x
  bool ignore_times = false;     // -I
  bool size_only = false;        // --size-only
  bool do_compression = false;   // -z
  bool cvs_exclude = false;      // -C

  bool preserve_links = false;       // -l
  bool copy_links = false;           // -L
  bool copy_unsafe_links = false;    // --copy-unsafe-links
  bool safe_symlinks = false;        // --safe-links
  bool preserve_hard_links = false;  // -H
  bool preserve_perms = false;       // -p
  bool preserve_uid = false;         // -o
  bool preserve_gid = false;         // -g
  bool preserve_devices = false;     // -D
  bool preserve_times = false;       // -t
  bool numeric_ids = false;          // --numeric-ids

  bool delete_mode = false;      // --delete (also set by --delete-excluded)
  bool delete_excluded = false;  // --delete-excluded
  bool delete_after = false;     // --delete-after
  bool force_delete = false;     // --force
  bool ignore_errors = false;    // --ignore-errors
  int max_delete = 0;            // --max-delete, 0 = no limit

  bool make_backups = false;                 // -b
  std::string backup_suffix = "~";           // --suffix
  std::optional<std::string> backup_dir;     // --backup-dir
  std::optional<std::string> tmpdir;         // -T, --temp-dir
  std::optional<std::string> compare_dest;   // --compare-dest

  bool keep_partial = false;  // --partial, -P
  bool do_progress = false;   // --progress, -P
  bool do_stats = false;      // --stats

  int block_size = 700;  // -B, --block-size
  int io_timeout = 0;    // --timeout, seconds; 0 = none

  std::optional<std::string> shell_cmd;      // -e, --rsh
  std::string dovex_path = "dovex";          // --dovex-path
  int dovex_port = 873;                      // --port, or a daemon URL
  std::string config_file = "/etc/dovexd.conf";  // --config
  std::optional<std::string> log_format;     // --log-format
  std::optional<std::string> password_file;  // --password-file
  in_addr socket_address{INADDR_ANY};        // --address
};

extern options opt;

}  // namespace dovex
