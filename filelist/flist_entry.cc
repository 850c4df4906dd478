// The wire form of one file-list entry.
//
// Each entry is delta-encoded against the one sent just before it, so both
// ends keep the same previous-entry state for the whole list: one set for
// sending and one for receiving, each starting at zero.
//
//   byte    flags (never 0: a 0 byte ends the list)
//   byte    l1, prefix shared with the previous name    FL_NAME_PREFIX
//   byte    l2, length of the rest (int with FL_WIDE_LENGTH)
//   l2      bytes of the rest of the name, no terminator
//   long    length
//   int     modtime                                     unless FL_KEEP_TIME
//   int     mode                                        unless FL_KEEP_MODE
//   int     uid                  -o,                    unless FL_KEEP_UID
//   int     gid                  -g,                    unless FL_KEEP_GID
//   int     rdev                 -D and a device,       unless FL_KEEP_RDEV
//   int n, n bytes of target     -l and a symbolic link
//   int dev, int inode           -H and a regular file
//   16 bytes of checksum         -c (2 bytes below protocol 21)
//
// Widths: modtime travels in 32 bits, so times after January 2038 wrap on
// the wire (a peer with a 32-bit time field could not hold them either).
// Device numbers travel in the kernel's 32-bit "new" encoding, which is
// major << 8 | minor for majors and minors below 256 and covers every
// device number the kernel can produce.  The hard-link pair is the compact
// per-run identity the builder assigns, never the raw device and inode.
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "filelist/flist.h"
#include "filelist/uidlist.h"
#include "io/io.h"
#include "io/log.h"
#include "profile.h"
#include "util/exit.h"
#include "util/limits.h"
#include "util/message.h"
#include "util/options.h"
#include "util/path.h"
#include "util/protocol.h"
#include "util/run_state.h"
#include "util/syscall.h"

namespace dovex {
namespace {

constexpr size_t sum_length = 16;
constexpr size_t max_prefix = 255;
// Longest name that travels: what fits a path buffer with its terminator.
constexpr size_t max_name = max_path - 1;

// What both ends remember of the previous entry.  `rdev` and `time` hold
// their wire values, so a field left out reconstructs exactly what would
// have been sent.
struct entry_state {
  uint32_t mode = 0;
  uint32_t rdev = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t time = 0;
  std::string name;  // previous full name exactly as it travelled
};

entry_state sent;
entry_state received;
// Scratch for the name being decoded (keeps its capacity between entries).
std::string work_name;

bool is_device(uint32_t mode) {
  return S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode) || S_ISFIFO(mode);
}

uint32_t rdev_to_wire(uint64_t dev) {
  uint32_t ma = major(dev);
  uint32_t mi = minor(dev);
  return (mi & 0xffu) | ((ma & 0xfffu) << 8) | ((mi & ~0xffu) << 12);
}

uint64_t rdev_from_wire(uint32_t v) {
  uint32_t ma = (v & 0xfff00u) >> 8;
  uint32_t mi = (v & 0xffu) | ((v >> 12) & 0xfff00u);
  return makedev(ma, mi);
}

// A peer with 16-bit signed device numbers sign-extends majors 128 to 255;
// those values (-32768..-1) stand for the 16-bit number itself.  In the
// 32-bit encoding they would mean minors above 0xfff00 with majors above
// 0xf80, which no device has.
uint32_t normalize_wire_rdev(int32_t v) {
  if (v < 0 && v >= -32768)
    return static_cast<uint32_t>(v) & 0xffffu;
  return static_cast<uint32_t>(v);
}

[[noreturn]] void name_overflow(uint8_t flags, int64_t l1, int64_t l2) {
  if constexpr (!profile.earlier_release) {
    report_peer_text(
        KIND_ERROR, "overflow: flags=0x%x l1=%d l2=%d lastname=%s\n", flags,
        static_cast<int>(l1), static_cast<int>(l2), received.name.c_str());
  }
  overflow("receive_file_entry");
}

[[noreturn]] void bad_field(const char* what, long long value,
                            const char* name) {
  report_peer_text(KIND_ERROR, "received file list: invalid %s %lld for %s\n",
                   what, value, name);
  exit_cleanup(EXIT_PROTOCOL);
}

}  // namespace

void send_file_entry(const file_entry* file, int f, uint8_t base_flags) {
  if (f == -1)
    return;
  if (!file) {
    write_byte(f, 0);
    return;
  }

  std::string name = f_name(file);
  uint32_t mode = file->mode;
  // Only a device's number is sent; for every other entry both ends hold 0,
  // whatever the file system reported.
  uint32_t rdev = is_device(mode) ? rdev_to_wire(file_rdev(file)) : 0;
  auto mtime = static_cast<int32_t>(file->modtime);

  uint8_t flags = base_flags;
  if (mode == sent.mode)
    flags |= FL_KEEP_MODE;
  if (rdev == sent.rdev)
    flags |= FL_KEEP_RDEV;
  if (file->uid == sent.uid)
    flags |= FL_KEEP_UID;
  if (file->gid == sent.gid)
    flags |= FL_KEEP_GID;
  if (mtime == sent.time)
    flags |= FL_KEEP_TIME;

  size_t l1 = 0;
  size_t limit = std::min({name.size(), sent.name.size(), max_prefix});
  while (l1 < limit && name[l1] == sent.name[l1])
    ++l1;
  size_t l2 = name.size() - l1;
  if (l1 > 0)
    flags |= FL_NAME_PREFIX;
  if (l2 > 255)
    flags |= FL_WIDE_LENGTH;
  if (flags == 0)
    flags = S_ISDIR(mode) ? FL_WIDE_LENGTH : FL_TOP;

  write_byte(f, flags);
  if (flags & FL_NAME_PREFIX)
    write_byte(f, static_cast<uint8_t>(l1));
  if (flags & FL_WIDE_LENGTH)
    write_int(f, static_cast<int32_t>(l2));
  else
    write_byte(f, static_cast<uint8_t>(l2));
  write_buf(f, name.data() + l1, l2);
  write_longint(f, file->length);
  if (!(flags & FL_KEEP_TIME))
    write_int(f, mtime);
  if (!(flags & FL_KEEP_MODE))
    write_int(f, static_cast<int32_t>(mode));
  if (opt.preserve_uid && !(flags & FL_KEEP_UID)) {
    add_uid(file->uid);
    write_int(f, static_cast<int32_t>(file->uid));
  }
  if (opt.preserve_gid && !(flags & FL_KEEP_GID)) {
    add_gid(file->gid);
    write_int(f, static_cast<int32_t>(file->gid));
  }
  if (opt.preserve_devices && is_device(mode) && !(flags & FL_KEEP_RDEV))
    write_int(f, static_cast<int32_t>(rdev));
  if (opt.preserve_links && S_ISLNK(mode)) {
    const char* link = file_link(file);
    size_t n = link ? strlen(link) : 0;
    write_int(f, static_cast<int32_t>(n));
    write_buf(f, link, n);
  }
  if (opt.preserve_hard_links && S_ISREG(mode)) {
    write_int(f, file->link_dev);
    write_int(f, static_cast<int32_t>(file->link_inode));
  }
  if (opt.always_checksum) {
    static const uint8_t no_sum[sum_length] = {};
    const uint8_t* sum = file_sum(file);
    write_buf(f, sum ? sum : no_sum,
              protocol_at_least(full_flist_sum_protocol) ? sum_length : 2);
  }

  sent.mode = mode;
  sent.rdev = rdev;
  sent.uid = file->uid;
  sent.gid = file->gid;
  sent.time = mtime;
  sent.name.assign(name, 0, std::min(name.size(), max_name));
}

file_entry* receive_file_entry(file_list* list, uint8_t flags, int f) {
  // Lengths are checked in 64 bits before anything is read or copied.
  int64_t l1 = 0;
  if (flags & FL_NAME_PREFIX)
    l1 = read_byte(f);
  int64_t l2 = (flags & FL_WIDE_LENGTH) ? read_int(f) : read_byte(f);
  int64_t previous = static_cast<int64_t>(received.name.size());
  if (l1 > previous || l2 < 0 || l1 + l2 > static_cast<int64_t>(max_name))
    name_overflow(flags, l1, l2);

  std::string& name = work_name;
  name.assign(received.name, 0, static_cast<size_t>(l1));
  name.resize(static_cast<size_t>(l1 + l2));
  read_buf(f, name.data() + l1, static_cast<size_t>(l2));
  // The name is a C string to every later user: a zero byte ends it.
  name.resize(strnlen(name.c_str(), name.size()));
  received.name = name;

  clean_fname(name);
  if (run.sanitize_paths)
    sanitize_path(name, nullptr);

  file_entry* file = list->new_entry();
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) {
    file->basename = list->store(name.data(), name.size());
  } else {
    file->dirname = list->share_dirname(name.data(), slash);
    file->basename =
        list->store(name.data() + slash + 1, name.size() - slash - 1);
  }
  file->flags = flags;

  // A signed 64-bit value; an older peer sends 32 unsigned bits.
  int64_t length = read_longint(f);
  if (protocol_at_least(wide_longint_protocol)) {
    if (length < 0)
      bad_field("file length", length, name.c_str());
  } else {
    length = static_cast<uint32_t>(length);
  }
  file->length = length;

  int32_t mtime = (flags & FL_KEEP_TIME) ? received.time : read_int(f);
  file->modtime = mtime;

  uint32_t mode = received.mode;
  if (!(flags & FL_KEEP_MODE)) {
    int32_t m = read_int(f);
    if (m < 0 || m > 0xffff)
      bad_field("mode", m, name.c_str());
    mode = static_cast<uint32_t>(m);
  }

  if (opt.preserve_uid) {
    file->uid = (flags & FL_KEEP_UID) ? received.uid
                                      : static_cast<uint32_t>(read_int(f));
  }
  if (opt.preserve_gid) {
    file->gid = (flags & FL_KEEP_GID) ? received.gid
                                      : static_cast<uint32_t>(read_int(f));
  }

  uint32_t rdev = 0;
  if (opt.preserve_devices && is_device(mode)) {
    rdev = (flags & FL_KEEP_RDEV) ? received.rdev
                                  : normalize_wire_rdev(read_int(f));
    list->new_extra(file)->rdev = rdev_from_wire(rdev);
  }

  if (opt.preserve_links && S_ISLNK(mode)) {
    int32_t n = read_int(f);
    if (n < 0 || static_cast<size_t>(n) >= max_path)
      bad_field("symlink target length", n, name.c_str());
    std::string target(static_cast<size_t>(n), '\0');
    read_buf(f, target.data(), target.size());
    target.resize(strnlen(target.c_str(), target.size()));
    if (run.sanitize_paths)
      sanitize_path(target, file->dirname);
    list->new_extra(file)->link = list->store(target.data(), target.size());
  }

  if (opt.preserve_hard_links && S_ISREG(mode)) {
    // Only compared for equality, so the values are kept as received.
    file->link_dev = read_int(f);
    file->link_inode = static_cast<uint32_t>(read_int(f));
  }

  if (opt.always_checksum) {
    uint8_t sum[sum_length] = {};
    read_buf(f, sum,
             protocol_at_least(full_flist_sum_protocol) ? sum_length : 2);
    // The arena's bytes belong to the list and are writable.
    const char* stored =
        list->store(reinterpret_cast<const char*>(sum), sum_length);
    list->new_extra(file)->sum =
        reinterpret_cast<uint8_t*>(const_cast<char*>(stored));
  }

  received.mode = mode;
  received.rdev = rdev;
  received.uid = file->uid;
  received.gid = file->gid;
  received.time = mtime;

  // After the state update: the next entry that keeps the mode starts from
  // the unmasked value, as the sender's state does.
  if (!opt.preserve_perms)
    mode &= ~static_cast<uint32_t>(run.orig_umask);
  file->mode = static_cast<uint16_t>(mode);
  return file;
}

void flist_entry_reset_for_tests() {
  sent = entry_state{};
  received = entry_state{};
  work_name.clear();
}

}  // namespace dovex
