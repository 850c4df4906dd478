// The argument vector a client hands to the server it starts: "--server",
// "--sender" for a pulling client, the single-letter option cluster, then
// the long options, from the client's settings.
#include "roles/server_options.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "profile.h"
#include "util/limits.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex {

void server_options(std::vector<std::string>& args) {
  const options defaults;
  args.emplace_back("--server");
  if (!run.am_sender) {
    args.emplace_back("--sender");
  }

  // One "-" and 20 letters leave room for max_verbose_letters "v"s in the
  // 64-character cluster a server accepts.
  std::string cluster = "-";
  cluster.append(std::min(std::max(opt.verbose, 0), max_verbose_letters), 'v');
  const std::pair<bool, char> letters[] = {
      {opt.make_backups, 'b'},
      {opt.update_only, 'u'},
      {opt.dry_run, 'n'},
      {opt.preserve_links, 'l'},
      {opt.copy_links, 'L'},
      {opt.whole_file, 'W'},
      {opt.preserve_hard_links, 'H'},
      {opt.preserve_uid, 'o'},
      {opt.preserve_gid, 'g'},
      {opt.preserve_devices, 'D'},
      {opt.preserve_times, 't'},
      {opt.preserve_perms, 'p'},
      {opt.recurse, 'r'},
      {opt.always_checksum, 'c'},
      {opt.cvs_exclude, 'C'},
      {opt.ignore_times, 'I'},
      {opt.relative_paths, 'R'},
      {opt.one_file_system, 'x'},
      {opt.sparse_files, 'S'},
      {opt.do_compression, 'z'},
  };
  for (const auto& [set, letter] : letters) {
    if (set) {
      cluster += letter;
    }
  }
  if (cluster.size() > 1) {
    args.push_back(std::move(cluster));
  }

  if (opt.block_size != defaults.block_size) {
    args.push_back("-B" + std::to_string(opt.block_size));
  }
  if constexpr (!profile.earlier_release) {
    if (opt.max_delete != 0 && run.am_sender) {
      args.push_back("--max-delete=" + std::to_string(opt.max_delete));
    }
  }
  if (opt.io_timeout != 0) {
    args.push_back("--timeout=" + std::to_string(opt.io_timeout));
  }
  if (opt.backup_suffix != defaults.backup_suffix) {
    args.emplace_back("--suffix");
    args.push_back(opt.backup_suffix);
  }

  if (opt.delete_excluded) {
    args.emplace_back("--delete-excluded");
  } else if (opt.delete_mode) {
    args.emplace_back("--delete");
  }

  if (opt.size_only) {
    args.emplace_back("--size-only");
  }
  if (opt.keep_partial) {
    args.emplace_back("--partial");
  }
  if (opt.force_delete) {
    args.emplace_back("--force");
  }
  if (opt.delete_after) {
    args.emplace_back("--delete-after");
  }
  if constexpr (!profile.earlier_release) {
    if (opt.ignore_errors) {
      args.emplace_back("--ignore-errors");
    }
  }
  if (opt.copy_unsafe_links) {
    args.emplace_back("--copy-unsafe-links");
  }
  if (opt.safe_symlinks) {
    args.emplace_back("--safe-links");
  }
  if (opt.numeric_ids) {
    args.emplace_back("--numeric-ids");
  }

  // The options below act on the receiving side only, so only a sending
  // client passes them on (a temporary directory matters to either side).
  if constexpr (!profile.earlier_release) {
    if (opt.only_existing && run.am_sender) {
      args.emplace_back("--existing");
    }
  }
  if (opt.tmpdir) {
    args.emplace_back("--temp-dir");
    args.push_back(*opt.tmpdir);
  }
  if constexpr (!profile.earlier_release) {
    if (opt.backup_dir && run.am_sender) {
      args.emplace_back("--backup-dir");
      args.push_back(*opt.backup_dir);
    }
  }
  if (opt.compare_dest && run.am_sender) {
    args.emplace_back("--compare-dest");
    args.push_back(*opt.compare_dest);
  }
}

}  // namespace dovex
