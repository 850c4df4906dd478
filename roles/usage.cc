// The texts a user asks the program about: the help text (--help, and on
// the error stream after a usage error) and the version line (--version).
#include "roles/usage.h"

#include "profile.h"
#include "util/message.h"
#include "util/options.h"

namespace dovex {

// Prints the help as a fixed run of rprintf calls that all pass on the same `kind`, so the text
// stays together and in source order. A default-constructed options object supplies the two
// defaults shown, and the build's profile supplies the version, the homepage and the choice of
// options listed. The text is written by hand and not derived from the tables in
// roles/server_options.cc, so a new option row there needs its own line here. print_version shares
// only the profile with it and takes no kind.
void usage(log_kind kind) {
  // -b and -B show the built-in defaults, not the values given.
  const options defaults;
  rprintf(kind, "dovex version %s\n\n", profile.version);
  rprintf(kind,
          "dovex is a file transfer program capable of efficient remote "
          "update\nvia a fast differencing algorithm.\n\n");
  rprintf(kind, "Usage: dovex [OPTION]... SRC [SRC]... [USER@]HOST:DEST\n");
  rprintf(kind, "  or   dovex [OPTION]... [USER@]HOST:SRC DEST\n");
  rprintf(kind, "  or   dovex [OPTION]... SRC [SRC]... DEST\n");
  rprintf(kind, "  or   dovex [OPTION]... [USER@]HOST::SRC [DEST]\n");
  rprintf(kind, "  or   dovex [OPTION]... SRC [SRC]... [USER@]HOST::DEST\n");
  rprintf(kind,
          "  or   dovex [OPTION]... dovex://[USER@]HOST[:PORT]/SRC [DEST]\n");
  rprintf(kind,
          "SRC on single-colon remote HOST will be expanded by remote shell\n");
  // This sentence runs on into the next call, so the two must stay adjacent and in this order.
  rprintf(kind,
          "SRC on server remote HOST may contain shell wildcards or "
          "multiple\n");
  rprintf(kind,
          "  sources separated by space as long as they have same top-level\n");
  rprintf(kind, "\nOptions\n");
  // Descriptions start after 29 characters: " -v, --verbose" is 14 and 15 spaces follow. An option
  // without a letter is indented by five spaces, the width of " -v, ", so that the long names line
  // up as well.
  rprintf(kind, " -v, --verbose               increase verbosity\n");
  rprintf(kind, " -q, --quiet                 decrease verbosity\n");
  rprintf(kind, " -c, --checksum              always checksum\n");
  // There is no letter for this in the server's option cluster; a server is told the individual
  // settings, such as 'r', 'l' and 't', that are on.
  rprintf(kind, " -a, --archive               archive mode\n");
  rprintf(kind, " -r, --recursive             recurse into directories\n");
  rprintf(kind, " -R, --relative              use relative path names\n");
  // The string belongs to `defaults`, which lives until the function returns, so the pointer stays
  // valid for the call.
  rprintf(kind,
          " -b, --backup                make backups (default %s suffix)\n",
          defaults.backup_suffix.c_str());
  // The options behind this condition here and below (--backup-dir, --existing, --ignore-errors,
  // --max-delete) are the rows marked current_only in server_long_options. Keep the two in step,
  // or the help would offer an option that the same build never passes to a server.
  if constexpr (!profile.earlier_release) {
    rprintf(kind,
            "     --backup-dir            make backups into this directory\n");
  }
  rprintf(kind, "     --suffix=SUFFIX         override backup suffix\n");
  rprintf(kind,
          " -u, --update                update only (don't overwrite newer "
          "files)\n");
  rprintf(kind, " -l, --links                 preserve soft links\n");
  rprintf(kind,
          " -L, --copy-links            treat soft links like regular files\n");
  rprintf(kind,
          "     --copy-unsafe-links     copy links outside the source tree\n");
  rprintf(kind,
          "     --safe-links            ignore links outside the destination "
          "tree\n");
  rprintf(kind, " -H, --hard-links            preserve hard links\n");
  rprintf(kind, " -p, --perms                 preserve permissions\n");
  rprintf(kind, " -o, --owner                 preserve owner (root only)\n");
  rprintf(kind, " -g, --group                 preserve group\n");
  rprintf(kind, " -D, --devices               preserve devices (root only)\n");
  rprintf(kind, " -t, --times                 preserve times\n");
  rprintf(kind,
          " -S, --sparse                handle sparse files efficiently\n");
  rprintf(kind,
          " -n, --dry-run               show what would have been "
          "transferred\n");
  rprintf(kind,
          " -W, --whole-file            copy whole files, no incremental "
          "checks\n");
  rprintf(kind,
          " -x, --one-file-system       don't cross filesystem boundaries\n");
  // A client passes its size on only when it differs from this default: 1024 would go out as
  // "-B1024", while the default itself sends nothing.
  rprintf(kind,
          " -B, --block-size=SIZE       checksum blocking size (default %d)\n",
          defaults.block_size);
  rprintf(kind, " -e, --rsh=COMMAND           specify rsh replacement\n");
  rprintf(kind,
          "     --dovex-path=PATH       specify path to dovex on the remote "
          "machine\n");
  // A sending server gets this as the letter 'C' and adds the CVS patterns itself, after reading
  // the client's exclude list.
  rprintf(kind,
          " -C, --cvs-exclude           auto ignore files in the same way CVS "
          "does\n");
  if constexpr (!profile.earlier_release) {
    rprintf(kind,
            "     --existing              only update files that already "
            "exist\n");
  }
  rprintf(kind,
          "     --delete                delete files that don't exist on the "
          "sending side\n");
  // This implies --delete, and a server is sent this word alone, not both.
  rprintf(kind,
          "     --delete-excluded       also delete excluded files on the "
          "receiving side\n");
  rprintf(kind,
          "     --delete-after          delete after transferring, not "
          "before\n");
  if constexpr (!profile.earlier_release) {
    rprintf(kind,
            "     --ignore-errors         delete even if there are IO "
            "errors\n");
    // Zero counts as not set when the server's arguments are built, so a NUM of 0 is not passed
    // on.
    rprintf(kind,
            "     --max-delete=NUM        don't delete more than NUM files\n");
  }
  rprintf(kind,
          "     --partial               keep partially transferred files\n");
  rprintf(kind,
          "     --force                 force deletion of directories even if "
          "not empty\n");
  rprintf(kind,
          "     --numeric-ids           don't map uid/gid values by "
          "user/group name\n");
  rprintf(kind, "     --timeout=TIME          set IO timeout in seconds\n");
  rprintf(kind,
          " -I, --ignore-times          don't exclude files that match length "
          "and time\n");
  rprintf(kind,
          "     --size-only             only use file size when determining "
          "if a file should be transferred\n");
  rprintf(kind,
          " -T  --temp-dir=DIR          create temporary files in directory "
          "DIR\n");
  rprintf(kind,
          "     --compare-dest=DIR      also compare destination files "
          "relative to DIR\n");
  // Of the two, only --partial has a row in the server's option table; --progress is not sent.
  rprintf(kind,
          " -P                          equivalent to --partial --progress\n");
  rprintf(kind, " -z, --compress              compress file data\n");
  // Patterns have no place in the server's arguments. A sending server reads them from the
  // connection before it builds its file list; a receiving one reads them only when deleting
  // without --delete-excluded.
  rprintf(kind,
          "     --exclude=PATTERN       exclude files matching PATTERN\n");
  rprintf(kind,
          "     --exclude-from=FILE     exclude patterns listed in FILE\n");
  rprintf(kind,
          "     --include=PATTERN       don't exclude files matching "
          "PATTERN\n");
  rprintf(kind,
          "     --include-from=FILE     don't exclude patterns listed in "
          "FILE\n");
  rprintf(kind, "     --version               print version number\n");
  rprintf(kind, "     --daemon                run as a dovex daemon\n");
  rprintf(kind, "     --address               bind to the specified address\n");
  rprintf(kind,
          "     --config=FILE           specify alternate dovexd.conf file\n");
  rprintf(kind,
          "     --port=PORT             specify alternate dovexd port "
          "number\n");
  rprintf(kind, "     --stats                 give some file transfer stats\n");
  rprintf(kind, "     --progress              show progress during transfer\n");
  rprintf(kind,
          "     --log-format=FORMAT     log file transfers using specified "
          "format\n");
  rprintf(kind, "     --password-file=FILE    get password from FILE\n");
  rprintf(kind, " -h, --help                  show this help screen\n");
  rprintf(kind,
          "\nPlease see the dovex(1) and dovexd.conf(5) man pages for full "
          "documentation\n");
  rprintf(kind, "See %s for updates, bug reports, and answers\n",
          profile.homepage);
}

// The protocol version appears here but not in the heading of the help text. Both values go
// straight to printf-style conversions, so profile.version has to remain a C string and
// profile.protocol_version an int.
void print_version() {
  rprintf(KIND_INFO, "dovex version %s  protocol version %d\n\n",
          profile.version, profile.protocol_version);
}

}  // namespace dovex
