// The entry encoder and decoder, against each other and against the wire
// layout written out byte by byte.
#include <gtest/gtest.h>

#include "tests/support/wire_builder.h"
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "filelist/flist.h"
#include "filelist/uidlist.h"
#include "io/io.h"
#include "profile.h"
#include "tests/support/fresh_state.h"
#include "util/exit.h"
#include "util/limits.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex {
namespace {

// An entry as the builder would make it.
struct entry_spec {
  std::string name{};
  // Regular file with rw-r--r-- permissions unless a case says otherwise. The value is non-zero,
  // so a first entry differs from the zeroed previous-entry state and its mode is sent.
  uint32_t mode = S_IFREG | 0644;
  int64_t length = 0;
  int64_t modtime = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t rdev = 0;
  std::string link{};
  std::vector<uint8_t> sum{};  // 16 bytes or none
  int32_t link_dev = 0;
  uint32_t link_inode = 0;
};

// Splits the name at its last slash, as receive_file_entry does: "dir/l" gives dirname "dir" and
// basename "l". Without a slash, dirname stays nullptr from the zero-filled entry, which f_name
// relies on. The strings live in the arena of `list`, so the entry must not outlive it.
file_entry* make_entry(file_list* list, const entry_spec& s) {
  file_entry* f = list->new_entry();
  size_t slash = s.name.rfind('/');
  if (slash == std::string::npos) {
    f->basename = list->store(s.name.data(), s.name.size());
  } else {
    f->dirname = list->share_dirname(s.name.data(), slash);
    f->basename =
        list->store(s.name.data() + slash + 1, s.name.size() - slash - 1);
  }
  f->mode = static_cast<uint16_t>(s.mode);
  f->length = s.length;
  f->modtime = s.modtime;
  f->uid = s.uid;
  f->gid = s.gid;
  f->link_dev = s.link_dev;
  f->link_inode = s.link_inode;
  // The optional fields get a file_extra only when set, so a plain entry keeps extra == nullptr
  // and takes the accessors' default path.
  if (s.rdev)
    list->new_extra(f)->rdev = s.rdev;
  if (!s.link.empty())
    list->new_extra(f)->link = list->store(s.link.data(), s.link.size());
  if (!s.sum.empty()) {
    // store is told to copy 16 bytes whatever the size of the vector, so a shorter non-empty sum
    // would be read past its end.
    const char* p =
        list->store(reinterpret_cast<const char*>(s.sum.data()), 16);
    list->new_extra(f)->sum = reinterpret_cast<uint8_t*>(const_cast<char*>(p));
  }
  return f;
}

// Runs encoder and decoder in one thread over a socket pair: fds_[0] is the writing end, fds_[1]
// the reading end. Nothing drains the socket while a test writes, so the bytes of one step must
// fit in the socket buffer or the write blocks.
class FlistEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    // The peer's version decides how lengths and checksums travel, so it is set to our own here;
    // tests of older layouts lower it afterwards.
    run.remote_version = profile.protocol_version;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }

  // Everything written to the writer's end so far.
  std::vector<uint8_t> take_written() {
    std::vector<uint8_t> got;
    uint8_t buf[8192];
    for (;;) {
      // The writing end stays open, so there is no end of file to wait for. MSG_DONTWAIT makes
      // recv fail once the socket is empty, and that ends the loop.
      ssize_t n = recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0)
        break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }

  // Uses the same end as the encoder, so hand-made bytes reach the decoder just as encoded ones
  // do.
  void feed(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(write(fds_[0], bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

  // Decodes entries up to the end byte.
  std::vector<file_entry*> decode(file_list* list) {
    std::vector<file_entry*> out;
    for (;;) {
      // The flag byte is consumed here because receive_file_entry expects it to be read already;
      // zero is the end of the list and must not be passed on.
      uint8_t flags = read_byte(fds_[1]);
      if (flags == 0)
        break;
      out.push_back(receive_file_entry(list, flags, fds_[1]));
    }
    return out;
  }

  int fds_[2] = {-1, -1};
};

// One worked list. `options` is a function, not a set of values, because it must change the global
// opt and run after the test has reset them for this case.
struct encode_case {
  const char* what;
  std::function<void()> options;
  std::vector<entry_spec> entries;
  std::vector<uint8_t> expected;  // wire bytes of the entries and end byte
};

// The byte tables read best one field per call, not one call per line.
// clang-format off
std::vector<encode_case> encode_cases() {
  const std::string p300(300, 'p');
  std::vector<uint8_t> sum(16);
  // Bytes 1 to 16, all distinct and non-zero, so a cut or shifted checksum shows up in the
  // comparison.
  for (int i = 0; i < 16; ++i)
    sum[static_cast<size_t>(i)] = static_cast<uint8_t>(i + 1);
  std::vector<encode_case> cases;

  // The previous-entry state starts at zero, so rdev, uid, gid and time 0 count as unchanged and
  // are left out even with uid and gid preserved. Only the mode differs and travels, after the
  // length, which has no keep flag.
  cases.push_back(
      {"first record keeps its zero fields",
       [] { opt.preserve_uid = opt.preserve_gid = true; },
       {{.name = "a"}},
       wire{}
           .byte(FL_KEEP_RDEV | FL_KEEP_UID | FL_KEEP_GID | FL_KEEP_TIME)
           .byte(1).text("a").int32(0).int32(S_IFREG | 0644).byte(0).b});

  // Each entry differs from its predecessor in mode, time, uid, gid and rdev and shares no name
  // prefix, so the computed flags are 0, which would read as the end of the list. The directory
  // therefore takes FL_WIDE_LENGTH, and its name length 1 becomes an int. makedev(1, 3) travels as
  // 1 << 8 | 3 = 0x103; the directory's rdev counts as 0, so that changes too.
  cases.push_back(
      {"empty flag byte: FL_TOP for a device, FL_WIDE_LENGTH for a directory",
       [] {
         opt.preserve_uid = opt.preserve_gid = opt.preserve_devices = true;
       },
       {{.name = "c", .mode = S_IFCHR | 0600, .modtime = 1, .uid = 1,
         .gid = 1, .rdev = makedev(1, 3)},
        {.name = "d", .mode = S_IFDIR | 0755, .modtime = 2, .uid = 2,
         .gid = 2}},
       wire{}
           .byte(FL_TOP).byte(1).text("c").int32(0).int32(1)
           .int32(S_IFCHR | 0600).int32(1).int32(1).int32(0x103)
           .byte(FL_WIDE_LENGTH).int32(1).text("d").int32(0).int32(2)
           .int32(S_IFDIR | 0755).int32(2).int32(2)
           .byte(0).b});

  constexpr int same = FL_KEEP_MODE | FL_KEEP_RDEV | FL_KEEP_UID |
                       FL_KEEP_GID | FL_KEEP_TIME;
  // The second name is all prefix: l1 = 1, l2 = 0, and no name bytes follow. The file length 5 is
  // repeated since it is sent for every entry.
  cases.push_back(
      {"equal names: whole name as prefix",
       [] {},
       {{.name = "x", .length = 5, .modtime = 7},
        {.name = "x", .length = 5, .modtime = 7}},
       wire{}
           .byte(FL_KEEP_RDEV | FL_KEEP_UID | FL_KEEP_GID).byte(1).text("x")
           .int32(5).int32(7).int32(S_IFREG | 0644)
           .byte(same | FL_NAME_PREFIX).byte(1).byte(0).int32(5)
           .byte(0).b});

  // Both names have 301 characters and share 300, but the prefix must fit a byte. The second entry
  // sends l1 = 255 and l2 = 301 - 255 = 46, which is 45 times "p" and the "2"; 46 fits a byte, so
  // FL_WIDE_LENGTH is clear again.
  cases.push_back(
      {"prefix capped at 255, remainder over 255 is an int",
       [] {},
       {{.name = p300 + "1", .modtime = 7}, {.name = p300 + "2", .modtime = 7}},
       wire{}
           .byte(FL_KEEP_RDEV | FL_KEEP_UID | FL_KEEP_GID | FL_WIDE_LENGTH)
           .int32(301).text(p300 + "1").int32(0).int32(7)
           .int32(S_IFREG | 0644)
           .byte(same | FL_NAME_PREFIX).byte(255).byte(46)
           .text(std::string(45, 'p') + "2").int32(0)
           .byte(0).b});

  // The checksum field is present for every entry with -c, the directory included, so that both
  // ends stay in step; an entry without a sum sends zeros.
  cases.push_back(
      {"checksum at protocol 20: two bytes, zeros without a sum",
       [] {
         opt.always_checksum = true;
         run.remote_version = 20;
       },
       {{.name = "f", .sum = sum}, {.name = "g", .mode = S_IFDIR | 0755}},
       wire{}
           .byte(FL_KEEP_RDEV | FL_KEEP_UID | FL_KEEP_GID | FL_KEEP_TIME)
           .byte(1).text("f").int32(0).int32(S_IFREG | 0644).byte(1).byte(2)
           .byte(FL_KEEP_RDEV | FL_KEEP_UID | FL_KEEP_GID | FL_KEEP_TIME)
           .byte(1).text("g").int32(0).int32(S_IFDIR | 0755).byte(0).byte(0)
           .byte(0).b});

  wire at21;
  at21.byte(FL_KEEP_RDEV | FL_KEEP_UID | FL_KEEP_GID | FL_KEEP_TIME)
      .byte(1).text("f").int32(0).int32(S_IFREG | 0644);
  at21.b.insert(at21.b.end(), sum.begin(), sum.end());
  at21.byte(0);
  cases.push_back({"checksum at protocol 21: sixteen bytes",
                   [] {
                     opt.always_checksum = true;
                     run.remote_version = 21;
                   },
                   {{.name = "f", .sum = sum}},
                   at21.b});

  // The second name shares "dir/", so l1 = 4 and l2 = 3. Its length 1 << 32 does not fit an int
  // and travels as the marker -1, then the low word 0 and the high word 1. The pair -2 and
  // 0x80000001 has the top bit set in both halves, which must survive the trip through signed
  // ints.
  cases.push_back(
      {"link target, hard-link pair and a 64-bit length",
       [] { opt.preserve_links = opt.preserve_hard_links = true; },
       {{.name = "dir/l", .mode = S_IFLNK | 0777, .length = 6,
         .link = "target"},
        {.name = "dir/big", .length = int64_t{1} << 32, .link_dev = -2,
         .link_inode = 0x80000001u}},
       wire{}
           .byte(FL_KEEP_RDEV | FL_KEEP_UID | FL_KEEP_GID | FL_KEEP_TIME)
           .byte(5).text("dir/l").int32(6).int32(S_IFLNK | 0777).int32(6)
           .text("target")
           .byte(FL_KEEP_RDEV | FL_KEEP_UID | FL_KEEP_GID | FL_KEEP_TIME |
                 FL_NAME_PREFIX)
           .byte(4).byte(3).text("big").int32(-1).int32(0).int32(1)
           .int32(S_IFREG | 0644).int32(-2).int32(0x80000001u)
           .byte(0).b});

  // Equal in their low 16 bits: kept as two identities, not folded into one.
  cases.push_back(
      {"hard-link devices that differ only above the low 16 bits",
       [] { opt.preserve_hard_links = true; },
       {{.name = "h1", .link_dev = 0x00010005, .link_inode = 7},
        {.name = "h2", .link_dev = 0x00020005, .link_inode = 7}},
       wire{}
           .byte(FL_KEEP_RDEV | FL_KEEP_UID | FL_KEEP_GID | FL_KEEP_TIME)
           .byte(2).text("h1").int32(0).int32(S_IFREG | 0644)
           .int32(0x00010005).int32(7)
           .byte(same | FL_NAME_PREFIX).byte(1).byte(1).text("2").int32(0)
           .int32(0x00020005).int32(7)
           .byte(0).b});
  return cases;
}
// clang-format on

TEST_F(FlistEntryTest, EncodesWorkedCasesAndDecodesThemBack) {
  for (const encode_case& c : encode_cases()) {
    SCOPED_TRACE(c.what);
    // Order matters: opt and run still hold the previous case's settings, and c.options() must
    // come last because some cases lower remote_version.
    opt = options{};
    run = run_state{};
    run.remote_version = profile.protocol_version;
    opt.preserve_perms = true;  // compare modes unmasked
    flist_entry_reset_for_tests();
    c.options();

    file_list src;
    // Base flags are 0, so each bit in the expected flag byte is one the encoder worked out
    // itself.
    for (const entry_spec& s : c.entries)
      send_file_entry(make_entry(&src, s), fds_[0], 0);
    send_file_entry(nullptr, fds_[0], 0);
    std::vector<uint8_t> bytes = take_written();
    EXPECT_EQ(bytes, c.expected);

    // take_written emptied the socket, so the same bytes are put back for the decoder.
    feed(bytes);
    file_list dst;
    std::vector<file_entry*> got = decode(&dst);
    // Fatal on a mismatch, because the loop below indexes c.entries by the number of decoded
    // entries.
    ASSERT_EQ(got.size(), c.entries.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const entry_spec& s = c.entries[i];
      const file_entry* f = got[i];
      SCOPED_TRACE(s.name);
      EXPECT_EQ(f_name(f), s.name);
      EXPECT_EQ(f->mode, s.mode);
      EXPECT_EQ(f->length, s.length);
      EXPECT_EQ(f->modtime, s.modtime);
      // A field whose option is off is never sent, and the decoder leaves it at the zero of a new
      // entry.
      EXPECT_EQ(f->uid, opt.preserve_uid ? s.uid : 0u);
      EXPECT_EQ(f->gid, opt.preserve_gid ? s.gid : 0u);
      EXPECT_EQ(file_rdev(f), opt.preserve_devices ? s.rdev : 0u);
      EXPECT_STREQ(file_link(f), s.link.empty() ? nullptr : s.link.c_str());
      EXPECT_EQ(f->link_dev, s.link_dev);
      EXPECT_EQ(f->link_inode, s.link_inode);
      if (opt.always_checksum) {
        std::vector<uint8_t> want =
            s.sum.empty() ? std::vector<uint8_t>(16) : s.sum;
        // The decoder fills a zeroed 16-byte buffer, so below protocol 21 only the first two bytes
        // carry data and the other 14 stay zero.
        if (run.remote_version < 21)
          std::fill(want.begin() + 2, want.end(), 0);
        ASSERT_NE(file_sum(f), nullptr);
        EXPECT_EQ(std::vector<uint8_t>(file_sum(f), file_sum(f) + 16), want);
      }
    }
  }
}

TEST_F(FlistEntryTest, UmaskAppliesAfterThePreviousModeIsKept) {
  // Without --perms the umask is applied to the entry, but the next entry
  // that keeps the mode starts from the unmasked 0666.
  run.orig_umask = 022;
  constexpr int flags = FL_KEEP_RDEV | FL_KEEP_UID | FL_KEEP_GID | FL_KEEP_TIME;
  feed(wire{}.byte(flags).byte(1).text("a").int32(0).int32(S_IFREG | 0666).b);
  feed(wire{}.byte(flags | FL_KEEP_MODE).byte(1).text("b").int32(0).b);
  file_list list;
  file_entry* a = receive_file_entry(&list, read_byte(fds_[1]), fds_[1]);
  EXPECT_EQ(a->mode, S_IFREG | 0644);
  // With the umask gone, the second entry shows the remembered mode itself: had the masked value
  // been kept, it would come out as 0644.
  run.orig_umask = 0;
  file_entry* b = receive_file_entry(&list, read_byte(fds_[1]), fds_[1]);
  EXPECT_EQ(b->mode, S_IFREG | 0666);
}

TEST_F(FlistEntryTest, LongestNameTravels) {
  std::string longest(max_path - 1, 'n');
  file_list src;
  send_file_entry(make_entry(&src, {.name = longest}), fds_[0], 0);
  // The repeated name is sent as a 255-byte prefix plus the rest, so l1 + l2 equals exactly the
  // limit the decoder accepts, and the remembered name must be complete to rebuild it.
  send_file_entry(make_entry(&src, {.name = longest}), fds_[0], 0);
  send_file_entry(nullptr, fds_[0], 0);
  file_list dst;
  std::vector<file_entry*> got = decode(&dst);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(f_name(got[0]), longest);
  EXPECT_EQ(f_name(got[1]), longest);
}

// The report of a bad field names the entry, cut to one message that keeps
// its newline.
TEST_F(FlistEntryTest, BadFieldOfALongNameIsCutToOneMessage) {
  const std::string name(2000, 'a');
  feed(wire{}
           .byte(FL_TOP | FL_WIDE_LENGTH)
           .int32(static_cast<int32_t>(name.size()))
           .text(name)
           .int32(-2)
           .b);
  // The cut keeps max_message - 1 characters and then the newline. The name is all "a", so the
  // text can serve as a regular expression without escaping.
  const std::string message =
      ("received file list: invalid file length -2 for " + name)
          .substr(0, max_message - 1) +
      "\n";
  file_list list;
  // The statement runs in a child process, since bad_field ends the process; the expected text is
  // matched against the child's standard error.
  EXPECT_EXIT(receive_file_entry(&list, read_byte(fds_[1]), fds_[1]),
              ::testing::ExitedWithCode(EXIT_PROTOCOL), "^" + message + "$");
}

TEST_F(FlistEntryTest, DeviceNumbers) {
  opt.preserve_devices = true;
  // Both numbers exceed 8 bits, so the split minor is exercised: 300 is 0x12c and 70000 is
  // 0x11170, which gives 0x11112c70 on the wire.
  const uint64_t big = makedev(300, 70000);
  file_list src;
  send_file_entry(
      make_entry(&src, {.name = "big", .mode = S_IFBLK | 0600, .rdev = big}),
      fds_[0], 0);
  send_file_entry(nullptr, fds_[0], 0);
  file_list dst;
  std::vector<file_entry*> got = decode(&dst);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(file_rdev(got[0]), big);

  // A peer with signed 16-bit device numbers sign-extends major 136.
  feed(wire{}
           .byte(FL_TOP)
           .byte(3)
           .text("pty")
           .int32(0)
           .int32(0)
           .int32(S_IFCHR | 0620)
           .int32(static_cast<int16_t>(0x8805))
           .b);
  // 0x8805 arrives as -30715 and is cut back to 16 bits: major 0x88 = 136, minor 5. Decoded
  // without that step it would give major 0xf88 and minor 0xfff05.
  file_entry* pty = receive_file_entry(&dst, read_byte(fds_[1]), fds_[1]);
  EXPECT_EQ(major(file_rdev(pty)), 136u);
  EXPECT_EQ(minor(file_rdev(pty)), 5u);
}

TEST_F(FlistEntryTest, LengthFromOldPeerIsUnsigned) {
  // For a peer this old, -1 is no marker for a 64-bit value to follow; it is the 32-bit length
  // 0xffffffff, and the mode comes directly after it.
  run.remote_version = 15;
  feed(wire{}
           .byte(FL_TOP | FL_KEEP_TIME)
           .byte(1)
           .text("a")
           .int32(-1)
           .int32(S_IFREG | 0644)
           .b);
  file_list list;
  file_entry* a = receive_file_entry(&list, read_byte(fds_[1]), fds_[1]);
  EXPECT_EQ(a->length, int64_t{0xffffffff});
}

TEST_F(FlistEntryTest, LocalListWritesNothingAndKeepsState) {
  file_list src;
  // With f == -1 the encoder returns before it touches the previous-entry state. Otherwise the
  // same name sent below would share a prefix of 1 and set FL_NAME_PREFIX.
  send_file_entry(make_entry(&src, {.name = "a", .modtime = 9}), -1, 0);
  send_file_entry(nullptr, -1, 0);
  // The state is untouched: the next real entry has no shared prefix.
  send_file_entry(make_entry(&src, {.name = "a", .modtime = 9}), fds_[0], 0);
  std::vector<uint8_t> bytes = take_written();
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes[0] & FL_NAME_PREFIX, 0);
}

}  // namespace
}  // namespace dovex
