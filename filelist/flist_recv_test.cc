// Receiving a whole list: sort order, duplicates, root stripping, refused
// names, the binary search, the listing, and malformed streams.
#include <gtest/gtest.h>

#include "tests/support/wire_builder.h"
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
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

// An entry of a sender-side list.  `shared` puts the directory in the
// list's shared string; otherwise it gets a string of its own.
file_entry* add_entry(file_list* list, const std::string& name,
                      uint32_t mode = S_IFREG | 0644, bool shared = true) {
  file_entry* f = list->new_entry();
  // Splits at the last slash, as the wire entries are split. "/x" gives an empty but not null
  // dirname with basename "x", and "" gives an empty basename; neither is a hole, which has a null
  // basename.
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) {
    f->basename = list->store(name.data(), name.size());
  } else {
    // Both forms must behave the same: file_compare settles equal dirname pointers by the
    // basenames alone, while separate copies of one directory have to be compared by content.
    f->dirname = shared ? list->share_dirname(name.data(), slash)
                        : list->store(name.data(), slash);
    f->basename = list->store(name.data() + slash + 1, name.size() - slash - 1);
  }
  f->mode = static_cast<uint16_t>(mode);
  list->files.push_back(f);
  return f;
}

// Turns slots into strings by index, so a hole shows as "" and the positions of its neighbours
// stay checkable.
std::vector<std::string> names_of(const file_list* list) {
  std::vector<std::string> out;
  for (const file_entry* f : list->files)
    out.push_back(f_name(f));  // "" for a hole
  return out;
}

// Gives each test a connected pair: bytes are written to fds_[0] and recv_file_list reads them
// from fds_[1]. Options and run state are process-wide, so they are reset before each test.
class FlistRecvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    // recv_file_list decides by protocol version whether an error flag follows the list.
    // round_trip writes that flag unconditionally, so the version has to be in place before
    // anything is received.
    run.remote_version = profile.protocol_version;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
  }
  void TearDown() override {
    // A test that closes the writing end itself sets it to -1, so that it is not closed a second
    // time here.
    if (fds_[0] >= 0)
      close(fds_[0]);
    close(fds_[1]);
  }
  // A fresh start for the next case of a table.
  void reset() {
    // Closes the old pair before SetUp overwrites the descriptors. Callers set their options after
    // this call, because SetUp resets the process state.
    TearDown();
    SetUp();
  }

  // Sends `names` as a sender would (end byte and error flag included) and
  // receives them.
  std::unique_ptr<file_list> round_trip(const std::vector<std::string>& names,
                                        int32_t peer_error = 0) {
    // The source list is sent in the order given, without sorting, so any order in the result
    // comes from the receiver. Sending finishes before receiving starts, in one thread, so the
    // lists must stay small enough not to block the writer.
    file_list src;
    for (const std::string& n : names)
      send_file_entry(add_entry(&src, n), fds_[0], 0);
    // The end marker must come before the error flag: the receiver reads entries until a zero flag
    // byte and only then reads the flag.
    send_file_entry(nullptr, fds_[0], 0);
    write_int(fds_[0], peer_error);
    return recv_file_list(fds_[1]);
  }

  void feed(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(write(fds_[0], bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

  int fds_[2] = {-1, -1};
};

TEST_F(FlistRecvTest, SortsFullNamesByteWise) {
  // "-", "." and "/" are the consecutive bytes 0x2d, 0x2e and 0x2f, so "a-b" < "a.c" < "a/x", and
  // the bare prefix "a" comes first. The slash between dirname and basename must take part in the
  // comparison like any other byte.
  std::unique_ptr<file_list> list = round_trip({"a/x", "a.c", "a", "a-b"});
  EXPECT_EQ(names_of(list.get()),
            (std::vector<std::string>{"a", "a-b", "a.c", "a/x"}));
}

// Random names over an alphabet that makes "/" order against "." and "-",
// prefixes, bytes above 0x7f, names that agree in their first eight bytes
// and many equal names; directories are shared or not at random.  The result
// must be the stable byte-wise order, with holes only where a name equals the
// one before it.
TEST_F(FlistRecvTest, CleanMatchesStableByteOrder) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  // The "abcdefgh" parts fill the eight-byte sort key exactly, so names starting with them tie on
  // the key and are settled by the remaining bytes or the length. "abcdefgh/" as a last part
  // leaves an empty basename.
  const std::vector<std::string> parts = {
      "a",  "b",        ".",         "-",         "a.",       "\xc3\xa9",
      "ab", "abcdefgh", "abcdefgh1", "abcdefgh-", "abcdefgh/"};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    file_list list;
    std::vector<std::string> names;
    // 300 items are well beyond insertion_run (16), so the merge step is exercised as well as the
    // insertion sort.
    for (int i = 0; i < 300; ++i) {
      std::string name;
      int depth = 1 + static_cast<int>(rng() % 3);
      for (int d = 0; d < depth; ++d) {
        if (d)
          name += '/';
        name += parts[rng() % parts.size()];
      }
      names.push_back(name);
      // The length field carries the position at which the entry was added, which later tells
      // equal names apart.
      add_entry(&list, name, S_IFREG | 0644, rng() % 2 == 0)->length = i;
    }
    std::vector<int> order(names.size());
    for (size_t i = 0; i < order.size(); ++i)
      order[i] = static_cast<int>(i);
    // The reference order: std::string compares bytes as unsigned values, as u_strcmp does, and
    // stable_sort keeps equal names in list order.
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
      return names[static_cast<size_t>(x)] < names[static_cast<size_t>(y)];
    });

    clean_flist(&list, false);
    ASSERT_EQ(list.files.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
      const file_entry* f = list.files[i];
      const std::string& want = names[static_cast<size_t>(order[i])];
      // A hole has lost its name, so the reference order supplies it. Slot 0 has no predecessor to
      // duplicate and can never be a hole; the fatal check also guards the index i - 1 below.
      if (!f->basename) {
        ASSERT_GT(i, 0u);
        EXPECT_EQ(want, names[static_cast<size_t>(order[i - 1])]) << i;
        continue;
      }
      EXPECT_EQ(f_name(f), want) << i;
      EXPECT_EQ(f->length, order[i]) << i;  // equal names keep list order
      // Equal names may remain with a hole between them, as in a, hole, a; only two adjacent slots
      // that both still have names must differ.
      if (i > 0 && list.files[i - 1]->basename) {
        EXPECT_NE(f_name(list.files[i - 1]), want) << i;
      }
    }
  }
}

TEST_F(FlistRecvTest, DuplicatesBecomeHolesAtTheirIndex) {
  struct dup_case {
    std::vector<std::string> sent;
    std::vector<std::string> want;  // "" marks a hole
    std::string message;
  };
  // In the first case the sorted list is a, b, b; slots 1 and 2 match, and the message gives the
  // index of the earlier one, 1. In the second, slot 1 is freed against slot 0, then slot 2 finds
  // a hole before it and is kept, so there is one message, with index 0.
  const std::vector<dup_case> cases = {
      {{"b", "a", "b"},
       {"a", "b", ""},
       "removing duplicate name b from file list 1\n"},
      {{"a", "a", "a", "c"},
       {"a", "", "a", "c"},
       "removing duplicate name a from file list 0\n"},
  };
  for (const dup_case& c : cases) {
    SCOPED_TRACE(c.sent.size());
    reset();
    // Level 2 is the only level that fits the exact output check: the duplicate message needs more
    // than 1, and above 2 recv_file_list adds lines of its own.
    opt.verbose = 2;
    testing::internal::CaptureStdout();
    std::unique_ptr<file_list> list = round_trip(c.sent);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(names_of(list.get()), c.want);
    EXPECT_EQ(out, c.message);
    // Holes still count, since the peer refers to entries by index.
    EXPECT_EQ(list->count(), static_cast<int>(c.sent.size()));
  }
}

TEST_F(FlistRecvTest, RelativeModeStripsTheRoot) {
  opt.relative_paths = true;
  std::unique_ptr<file_list> list =
      round_trip({"/usr/lib/x", "/usr/lib/y", "/x"});
  EXPECT_EQ(names_of(list.get()),
            (std::vector<std::string>{"usr/lib/x", "usr/lib/y", "x"}));
  EXPECT_STREQ(list->files[0]->dirname, "usr/lib");
  // Each entry advances its own pointer past the slash, yet the two must end up equal, because
  // file_compare relies on shared pointers. "/x" has the empty dirname, which becomes null.
  EXPECT_EQ(list->files[0]->dirname, list->files[1]->dirname);
  EXPECT_EQ(list->files[2]->dirname, nullptr);
  // Stripping happens before names are judged, so a leading slash is not refused in this mode.
  EXPECT_EQ(run.io_error, 0);
}

// Stripped roots can leave the slots out of name order ("/b/x" sorted
// before "a/y"); every name is still found, at its own slot.
TEST_F(FlistRecvTest, FindAfterStrippedRootsOutOfOrder) {
  opt.relative_paths = true;
  // Sorted with roots, the slots are /b/w, /b/x, /zz, a/a, a/y, c. Stripped, they read b/w, b/x,
  // zz, a/a, a/y, c, and the lookup order becomes 3, 4, 0, 1, 5, 2.
  std::unique_ptr<file_list> list =
      round_trip({"/b/x", "/zz", "a/y", "c", "/b/w", "a/a"});
  const std::vector<std::string> names = names_of(list.get());
  // If the stripped names happened to be sorted, lookup_order would stay empty and the test would
  // cover only the direct search.
  ASSERT_FALSE(std::is_sorted(names.begin(), names.end()));
  file_list probe;
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(flist_find(list.get(), add_entry(&probe, names[i])),
              static_cast<int>(i));
  }
  EXPECT_EQ(flist_find(list.get(), add_entry(&probe, "b/y")), -1);
  free_file(list->files[0]);  // a hole found by nobody
  // Slot 0 sits at position 2 of the lookup order. A probe there moves on to position 3, b/x,
  // which is greater than b/w, so the search ends without a match; b/x itself is still found at
  // slot 1.
  EXPECT_EQ(flist_find(list.get(), add_entry(&probe, names[0])), -1);
  EXPECT_EQ(flist_find(list.get(), add_entry(&probe, names[1])), 1);
}

TEST_F(FlistRecvTest, UnsafeNamesBecomeHoles) {
  struct name_case {
    bool relative;
    std::vector<std::string> sent;
    std::vector<std::string> want;  // "" marks a hole
  };
  // Wanted names are in sorted order. The first list sorts as "", "..", "../../.profile",
  // "/etc/x", "a..b/..c", "a/../b", "ok": dots inside a longer component are harmless, only a
  // component that is exactly ".." is refused. In relative mode "/" is left with an empty name and
  // "/../x" becomes "../x", so both are refused, while "/etc/x" survives as "etc/x".
  const std::vector<name_case> cases = {
      {false,
       {"../../.profile", "/etc/x", "ok", "a/../b", "..", "", "a..b/..c"},
       {"", "", "", "", "a..b/..c", "", "ok"}},
      {true, {"/etc/x", "/../x", "/"}, {"", "", "etc/x"}},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.relative);
    reset();
    opt.relative_paths = c.relative;
    testing::internal::CaptureStderr();
    std::unique_ptr<file_list> list = round_trip(c.sent);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(names_of(list.get()), c.want);
    // The peer sent an error flag of 0, so this 1 comes from the refusal itself.
    EXPECT_EQ(run.io_error, 1);
    EXPECT_NE(err.find("refusing unsafe name"), std::string::npos) << err;
  }
}

TEST_F(FlistRecvTest, PeerErrorFlag) {
  std::unique_ptr<file_list> list = round_trip({"a"}, 1);
  EXPECT_EQ(run.io_error, 1);
  // opt.ignore_errors is consulted only when the profile is not the earlier release; otherwise
  // just the module's setting can suppress the flag.
  if constexpr (!profile.earlier_release) {
    reset();
    opt.ignore_errors = true;
    list = round_trip({"a"}, 1);
    EXPECT_EQ(run.io_error, 0);
  }
}

TEST_F(FlistRecvTest, FindSkipsHoles) {
  file_list list;
  for (const char* n : {"a", "c", "e", "g", "i"})
    add_entry(&list, n);
  // The names were added in sorted order, so the indices freed below still match them.
  clean_flist(&list, false);
  free_file(list.files[1]);  // c
  free_file(list.files[3]);  // g
  free_file(list.files[4]);  // i: holes at the end
  file_list probe;
  struct find_case {
    const char* name;
    int want;
  };
  // For "c", the search narrows to slot 1, a hole, and moves up to "e", which differs. For "z", it
  // reaches slot 3, finds only holes up to the end, and treats that end as greater than any name.
  for (const find_case& c : std::vector<find_case>{
           {"a", 0}, {"e", 2}, {"c", -1}, {"g", -1}, {"z", -1}, {"0", -1}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flist_find(&list, add_entry(&probe, c.name)), c.want);
  }
  // Everything after the first slot is a hole.
  free_file(list.files[2]);
  // Probes at slots 2 and 1 run off the end and count as greater, which steers the search down to
  // slot 0.
  EXPECT_EQ(flist_find(&list, add_entry(&probe, "a")), 0);
  EXPECT_EQ(flist_find(&list, add_entry(&probe, "b")), -1);
  // An empty list must return before the search, whose upper bound would be -1.
  file_list empty;
  EXPECT_EQ(flist_find(&empty, add_entry(&probe, "a")), -1);
}

TEST_F(FlistRecvTest, ListingLines) {
  // Times are printed in local time, so the zone is pinned; 123456 seconds is one day plus
  // 10:17:36.
  setenv("TZ", "UTC0", 1);
  tzset();
  struct line_case {
    uint32_t mode;
    bool links;
    std::string want;
  };
  // Only the nine low mode bits become letters: 04754 prints as rwxr-xr--, with no trace of the
  // set-user-ID bit.
  const std::vector<line_case> cases = {
      {S_IFLNK | 0777, true,
       "lrwxrwxrwx           6 1970/01/02 10:17:36 d/n -> target\n"},
      {S_IFLNK | 0777, false,
       "lrwxrwxrwx           6 1970/01/02 10:17:36 d/n\n"},
      {S_IFREG | 04754, false,
       "-rwxr-xr--           6 1970/01/02 10:17:36 d/n\n"},
      {S_IFDIR | 0700, false,
       "drwx------           6 1970/01/02 10:17:36 d/n\n"},
      {S_IFCHR | 0620, false,
       "crw--w----           6 1970/01/02 10:17:36 d/n\n"},
      {S_IFBLK | 0600, false,
       "brw-------           6 1970/01/02 10:17:36 d/n\n"},
      {S_IFIFO | 0644, false,
       "prw-r--r--           6 1970/01/02 10:17:36 d/n\n"},
      {S_IFSOCK | 0755, false,
       "srwxr-xr-x           6 1970/01/02 10:17:36 d/n\n"},
  };
  file_list list;
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.want);
    opt.preserve_links = c.links;
    file_entry* f = add_entry(&list, "d/n", c.mode);
    f->length = 6;
    f->modtime = 123456;
    // Each entry gets a target whatever its mode, so a line without an arrow shows that the option
    // and the file type decide, not the lack of a link.
    list.new_extra(f)->link = list.store("target", 6);
    testing::internal::CaptureStdout();
    list_file_entry(f);
    free_file(f);
    list_file_entry(f);  // a hole prints nothing
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want);
  }
}

TEST_F(FlistRecvTest, ListOnlyPrintsEveryEntryInOrder) {
  setenv("TZ", "UTC0", 1);
  tzset();
  run.list_only = true;
  testing::internal::CaptureStdout();
  // The second "b" becomes a hole at slot 2 and prints nothing, so three slots give two lines.
  std::unique_ptr<file_list> list = round_trip({"b", "a", "b"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "-rw-r--r--           0 1970/01/01 00:00:00 a\n"
            "-rw-r--r--           0 1970/01/01 00:00:00 b\n");
}

// A message naming a long received name is cut to one message, keeping its
// newline; the listing line, which only a client prints, is not.
TEST_F(FlistRecvTest, LongNameIsCutInMessagesNotInTheListing) {
  setenv("TZ", "UTC0", 1);
  tzset();
  const std::string name(2000, 'n');
  // Level 3 turns on the recv_file_name line without the slot dump that clean_flist adds above 3.
  opt.verbose = 3;
  run.list_only = true;
  testing::internal::CaptureStdout();
  (void)round_trip({name});
  std::string out = testing::internal::GetCapturedStdout();
  // The cut falls inside the name, so the closing parenthesis is missing and the newline takes the
  // last place.
  const std::string message =
      ("recv_file_name(" + name).substr(0, max_message - 1) + "\n";
  const std::string listing =
      "-rw-r--r--           0 1970/01/01 00:00:00 " + name + "\n";
  EXPECT_EQ(out,
            message + "received 1 names\n" + listing + "recv_file_list done\n");
}

// Malformed streams: each must end the process with its message and code.
TEST_F(FlistRecvTest, BadStreamsEndCleanly) {
  // clang-format off
  constexpr int plain = FL_KEEP_RDEV | FL_KEEP_UID | FL_KEEP_GID |
                        FL_KEEP_TIME;
  // One complete entry without an end byte. It gives later bytes a previous name, "ab", to share a
  // prefix with.
  const std::vector<uint8_t> ab = wire{}
                                      .byte(plain).byte(2).text("ab")
                                      .int32(0).int32(S_IFREG | 0644)
                                      .b;
  auto after_ab = [&](const wire& w) {
    std::vector<uint8_t> all = ab;
    all.insert(all.end(), w.b.begin(), w.b.end());
    return all;
  };
  const bool earlier = profile.earlier_release;
  struct bad_case {
    const char* what;
    std::function<void()> options;
    std::vector<uint8_t> bytes;
    int code;
    std::string message;  // regular expression on standard error
  };
  // Most streams stop right after the value that must be rejected. A file length of -1 announces a
  // 64-bit value, low word first, so 0 and 0x80000000 make -2^63, while -2 is rejected directly.
  // For the total, "a" has length 2^63 - 1, which still fits; adding "b" of the same length
  // overflows, so the message names "b".
  const std::vector<bad_case> cases = {
      {"l2 of max_path", [] {},
       wire{}.byte(FL_WIDE_LENGTH).int32(max_path).b, EXIT_NO_MEMORY,
       earlier ? "buffer overflow in receive_file_entry"
               : "overflow: flags=0x40 l1=0 l2=4096 lastname=\n"
                 "ERROR: buffer overflow in receive_file_entry"},
      {"l1 + l2 of max_path", [] {},
       after_ab(wire{}.byte(plain | FL_NAME_PREFIX | FL_WIDE_LENGTH).byte(2)
                    .int32(max_path - 2)),
       EXIT_NO_MEMORY, "buffer overflow in receive_file_entry"},
      {"negative l2", [] {}, wire{}.byte(FL_WIDE_LENGTH).int32(-1).b,
       EXIT_NO_MEMORY, "buffer overflow in receive_file_entry"},
      {"l1 beyond the previous name", [] {},
       after_ab(wire{}.byte(plain | FL_NAME_PREFIX).byte(3).byte(0)),
       EXIT_NO_MEMORY,
       earlier ? "buffer overflow in receive_file_entry"
               : "overflow: flags=0xbc l1=3 l2=0 lastname=ab\n"},
      {"negative link length", [] { opt.preserve_links = true; },
       wire{}.byte(FL_TOP).byte(1).text("l").int32(0).int32(0)
           .int32(S_IFLNK | 0777).int32(-1).b,
       EXIT_PROTOCOL, "invalid symlink target length -1 for l"},
      {"link length of max_path", [] { opt.preserve_links = true; },
       wire{}.byte(FL_TOP).byte(1).text("l").int32(0).int32(0)
           .int32(S_IFLNK | 0777).int32(max_path).b,
       EXIT_PROTOCOL, "invalid symlink target length 4096 for l"},
      {"huge link length", [] { opt.preserve_links = true; },
       wire{}.byte(FL_TOP).byte(1).text("l").int32(0).int32(0)
           .int32(S_IFLNK | 0777).int32(0x7fffffff).b,
       EXIT_PROTOCOL, "invalid symlink target length 2147483647 for l"},
      {"negative file length", [] {},
       wire{}.byte(FL_TOP).byte(1).text("a").int32(-2).b, EXIT_PROTOCOL,
       "invalid file length -2 for a"},
      {"negative 64-bit file length", [] {},
       wire{}.byte(FL_TOP).byte(1).text("a").int32(-1).int32(0)
           .int32(0x80000000u).b,
       EXIT_PROTOCOL, "invalid file length -9223372036854775808 for a"},
      {"total size beyond 63 bits", [] {},
       wire{}.byte(FL_TOP).byte(1).text("a").int32(-1).int32(0xffffffffu)
           .int32(0x7fffffff).int32(0).int32(S_IFREG | 0644)
           .byte(plain | FL_KEEP_MODE).byte(1).text("b").int32(-1)
           .int32(0xffffffffu).int32(0x7fffffff).byte(0).int32(0).b,
       EXIT_PROTOCOL, "received file list: total size beyond 63 bits at b"},
      {"mode beyond 16 bits", [] {},
       wire{}.byte(FL_TOP).byte(1).text("a").int32(0).int32(0)
           .int32(0x18000).b,
       EXIT_PROTOCOL, "invalid mode 98304 for a"},
      {"entry cut short", [] {}, wire{}.byte(FL_TOP).byte(5).text("ab").b,
       EXIT_STREAM_IO, "unexpected EOF"},
      {"flag byte missing", [] {}, ab, EXIT_STREAM_IO, "unexpected EOF"},
  };
  // clang-format on
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    // Options go in after the reset, which would otherwise clear them, and before the stream is
    // read.
    c.options();
    feed(c.bytes);
    close(fds_[0]);  // the peer is gone after these bytes
    // Keeps TearDown from closing this number again, when it might already belong to another
    // descriptor.
    fds_[0] = -1;
    // The receiver runs in a child process, so its exit does not end the test run; a normal return
    // would count as a failure.
    EXPECT_EXIT(recv_file_list(fds_[1]), ::testing::ExitedWithCode(c.code),
                c.message);
  }
}

}  // namespace
}  // namespace dovex
