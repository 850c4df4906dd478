/*
 * Drives the uid and gid name lists over a Unix socket pair in a single thread, so input is
 * written in full before the reader starts. Receiver tests put hand-built bytes into sv_[0], call
 * recv_uid_list on sv_[1], then check the entries, the bytes left over or the exit code. The
 * sender test registers ids, calls send_uid_list and compares the raw bytes. The option globals
 * choose which lists are read or sent, so each test sets them before the call.
 */
#include "filelist/uidlist.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "filelist/flist.h"
#include "io/io.h"
#include "tests/support/fresh_state.h"
#include "util/exit.h"
#include "util/options.h"
#include "util/run_state.h"
#include "util/syscall.h"

namespace dovex {
namespace {

// The wire form of one name list, as a peer would send it.
std::vector<uint8_t> name_list(
    const std::vector<std::pair<int32_t, std::string>>& ids) {
  // Integers go low byte first: {777, "nobody"} becomes 09 03 00 00, 06, the six letters and the
  // closing 00 00 00 00, 15 bytes.
  std::vector<uint8_t> b;
  auto put_int = [&](int32_t v) {
    auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i)
      b.push_back(static_cast<uint8_t>(u >> (8 * i)));
  };
  for (const auto& [id, name] : ids) {
    put_int(id);
    // The cast keeps eight bits, so a name over 255 bytes would disagree with its length.
    b.push_back(static_cast<uint8_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
  }
  put_int(0);
  return b;
}

class UidlistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
  }
  void TearDown() override {
    close(sv_[0]);
    close(sv_[1]);
    reset_process_state();
  }

  void feed(const std::vector<uint8_t>& b) {
    // A failed ASSERT_EQ returns from this helper only; the calling test carries on.
    ASSERT_EQ(write(sv_[0], b.data(), b.size()),
              static_cast<ssize_t>(b.size()));
  }
  file_entry* add(file_list* l, uint32_t uid, uint32_t gid) {
    file_entry* f = l->new_entry();
    // recv_uid_list skips entries without a basename, which would leave these ids unmapped.
    f->basename = l->store("f", 1);
    f->uid = uid;
    f->gid = gid;
    l->files.push_back(f);
    return f;
  }

  int sv_[2] = {-1, -1};
};

TEST_F(UidlistTest, ReceiverMapsByNameAndLeavesUnknownGroupsAlone) {
  uid_t local_nobody;
  gid_t local_nogroup;
  uid_t local_root;
  if (!name_to_uid("nobody", &local_nobody) ||
      !name_to_gid("nogroup", &local_nogroup) ||
      !name_to_uid("root", &local_root))
    GTEST_SKIP() << "needs users root, nobody and group nogroup";

  // Sender's numbers: 777 "nobody", 778 unknown here, 5 "root" (local 0,
  // never mapped to), 999 sent without a name; group 888 "nogroup", 889
  // unknown here (kept: it was named), 999 not named at all (a non-root
  // receiver leaves such a group alone).
  struct expect {
    uint32_t uid, gid;
    bool gid_unchanged;
  };
  struct {
    bool am_root;
    std::vector<expect> out;  // for uid/gid 777/888, 778/889, 5/999, 0/0
  } cases[] = {
      {true,
       {{local_nobody, local_nogroup, false},
        {778, 889, false},
        {5, 999, false},
        {0, 0, false}}},
      {false,
       {{777, local_nogroup, false},
        {778, 889, false},
        {5, 999, true},
        {0, 0, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.am_root ? "root" : "non-root");
    // recv_one_list appends and find_id takes the first match, so the root case's entries and
    // cached answers must go before the second run.
    uidlist_reset_for_tests();
    // Owners are mapped only for root, so 777 stays 777 otherwise; group 999, absent from the
    // list, is flagged only for non-root.
    run.am_root = c.am_root;
    opt.preserve_uid = opt.preserve_gid = true;
    file_list list;
    std::vector<file_entry*> files{add(&list, 777, 888), add(&list, 778, 889),
                                   add(&list, 5, 999), add(&list, 0, 0)};
    feed(
        name_list({{777, "nobody"}, {778, "no-such-user-dovex"}, {5, "root"}}));
    feed(name_list({{888, "nogroup"}, {889, "no-such-group-dovex"}}));
    recv_uid_list(sv_[1], &list);
    for (size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(files[i]->uid, c.out[i].uid);
      EXPECT_EQ(files[i]->gid, c.out[i].gid);
      EXPECT_EQ((files[i]->state & FS_GID_UNCHANGED) != 0,
                c.out[i].gid_unchanged);
    }
  }
}

TEST_F(UidlistTest, ReceiverReadsOnlyTheListsItsOptionsCallFor) {
  struct {
    const char* name;
    bool uid, gid, numeric;
    int lists;  // name lists on the wire before the marker
  } cases[] = {
      {"-o -g", true, true, false, 2},
      {"-o", true, false, false, 1},
      {"-g", false, true, false, 1},
      {"--numeric-ids", true, true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opt.preserve_uid = c.uid;
    opt.preserve_gid = c.gid;
    opt.numeric_ids = c.numeric;
    file_list list;
    // One entry sets the limit at one name per list, which is what each fed list holds.
    add(&list, 777, 888);
    for (int i = 0; i < c.lists; ++i)
      feed(name_list({{777, "nobody"}}));
    feed(name_list({{4242, "marker"}}));
    recv_uid_list(sv_[1], &list);
    // One list too few read would show 777 here; one too many would have swallowed the marker.
    EXPECT_EQ(read_int(sv_[1]), 4242);
    uint8_t n = read_byte(sv_[1]);
    char rest[16];
    read_sbuf(sv_[1], rest, n);
    EXPECT_STREQ(rest, "marker");
    EXPECT_EQ(read_int(sv_[1]), 0);
  }
}

TEST_F(UidlistTest, ListLongerThanTheFileListIsRefused) {
  opt.preserve_uid = true;
  file_list list;
  add(&list, 1, 1);
  add(&list, 2, 2);
  // Three names for two entries, and no end: a peer that never stops.
  std::vector<uint8_t> endless = name_list({{1, "a"}, {2, "b"}, {3, "c"}});
  ASSERT_GE(endless.size(), 4u);
  // Cuts the closing zero, so the count has to stop the reader: the third id makes 3 > 2 before
  // its name is read.
  endless.erase(endless.end() - 4, endless.end());
  feed(endless);
  EXPECT_EXIT(recv_uid_list(sv_[1], &list),
              ::testing::ExitedWithCode(EXIT_PROTOCOL),
              "user name list longer than the file list");
}

TEST_F(UidlistTest, SenderListsEachNamedIdOnceAndNeverRoot) {
  uid_t nobody;
  gid_t nogroup;
  const uint32_t nameless = 48213;
  if (!name_to_uid("nobody", &nobody) || !name_to_gid("nogroup", &nogroup) ||
      getpwuid(nameless) || getgrgid(nameless))
    GTEST_SKIP() << "needs user nobody, group nogroup, id 48213 unnamed";
  opt.preserve_uid = opt.preserve_gid = true;
  // Root returns early, the second nobody is already listed, and the nameless id is kept but not
  // sendable, leaving one entry for the wire.
  for (uint32_t id : {0u, nobody, nameless, nobody})
    add_uid(id);
  for (uint32_t id : {nogroup, 0u, nameless, nogroup})
    add_gid(id);
  send_uid_list(sv_[0]);

  std::vector<uint8_t> expected =
      name_list({{static_cast<int32_t>(nobody), "nobody"}});
  std::vector<uint8_t> groups =
      name_list({{static_cast<int32_t>(nogroup), "nogroup"}});
  expected.insert(expected.end(), groups.begin(), groups.end());
  // Sixteen spare bytes let surplus output show: 15 bytes of users and 16 of groups are expected,
  // with room for 47.
  std::vector<uint8_t> got(expected.size() + 16);
  ssize_t n = read(sv_[1], got.data(), got.size());
  // A failed read gives -1, which must not reach resize as a huge size.
  got.resize(n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace dovex
