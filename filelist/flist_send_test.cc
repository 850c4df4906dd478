#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "checksum/checksum.h"
#include "checksum/digest_worker.h"
#include "filelist/exclude.h"
#include "filelist/flist.h"
#include "filelist/uidlist.h"
#include "io/io.h"
#include "profile.h"
#include "tests/support/fresh_state.h"
#include "util/limits.h"
#include "util/options.h"
#include "util/path.h"
#include "util/protocol.h"
#include "util/run_state.h"
#include "util/syscall.h"

namespace dovex {
namespace {

// One entry as it travelled, decoded independently of the list reader.
struct wire_entry {
  uint8_t flags = 0;
  std::string name;
  int64_t length = 0;
  uint32_t modtime = 0;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t dev = 0;
  int32_t inode = 0;
  std::string link;
};

using id_names = std::set<std::pair<int32_t, std::string>>;

struct wire_list {
  std::vector<wire_entry> entries;
  id_names uids, gids;
  int32_t io_error = -1;
};

// Decodes a whole list stream (entries, name lists, error flag) with the
// current options.  Any byte left over, or missing, fails the test.
class wire_decoder {
 public:
  explicit wire_decoder(const std::vector<uint8_t>& b) : b_(b) {}

  wire_list decode() {
    wire_list out;
    std::string last_name;
    uint32_t last_mode = 0, last_time = 0, last_uid = 0, last_gid = 0;
    for (;;) {
      uint8_t flags = u8();
      if (flags == 0 || failed_)
        break;
      wire_entry e;
      e.flags = flags;
      size_t l1 = flags & FL_NAME_PREFIX ? u8() : 0;
      size_t l2 = flags & FL_WIDE_LENGTH ? static_cast<size_t>(i32()) : u8();
      e.name = last_name.substr(0, l1) + bytes(l2);
      last_name = e.name;
      e.length = longint();
      if (!(flags & FL_KEEP_TIME))
        last_time = static_cast<uint32_t>(i32());
      if (!(flags & FL_KEEP_MODE))
        last_mode = static_cast<uint32_t>(i32());
      e.mode = last_mode;
      e.modtime = last_time;
      if (opt.preserve_uid && !(flags & FL_KEEP_UID))
        last_uid = static_cast<uint32_t>(i32());
      if (opt.preserve_gid && !(flags & FL_KEEP_GID))
        last_gid = static_cast<uint32_t>(i32());
      e.uid = last_uid;
      e.gid = last_gid;
      if (opt.preserve_links && S_ISLNK(e.mode))
        e.link = bytes(static_cast<size_t>(i32()));
      if (opt.preserve_hard_links && S_ISREG(e.mode)) {
        e.dev = i32();
        e.inode = i32();
      }
      out.entries.push_back(e);
    }
    if (protocol_at_least(uid_list_protocol) && !opt.numeric_ids) {
      if (opt.preserve_uid)
        out.uids = names();
      if (opt.preserve_gid)
        out.gids = names();
    }
    if (protocol_at_least(error_flag_protocol))
      out.io_error = i32();
    EXPECT_FALSE(failed_) << "stream ended early";
    EXPECT_EQ(pos_, b_.size()) << "bytes left after the list";
    return out;
  }

 private:
  id_names names() {
    id_names out;
    for (int32_t id; (id = i32()) != 0 && !failed_;)
      out.emplace(id, bytes(u8()));
    return out;
  }
  bool need(size_t n) {
    if (b_.size() - pos_ < n)
      failed_ = true;
    return !failed_;
  }
  uint8_t u8() { return need(1) ? b_[pos_++] : 0; }
  int32_t i32() {
    if (!need(4))
      return 0;
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
      v = v << 8 | b_[pos_ + static_cast<size_t>(i)];
    pos_ += 4;
    return static_cast<int32_t>(v);
  }
  int64_t longint() {
    int32_t v = i32();
    if (v != -1 || !protocol_at_least(wide_longint_protocol))
      return v;
    uint64_t lo = static_cast<uint32_t>(i32());
    uint64_t hi = static_cast<uint32_t>(i32());
    return static_cast<int64_t>(lo | hi << 32);
  }
  std::string bytes(size_t n) {
    if (!need(n))
      return std::string();
    std::string s(b_.begin() + static_cast<long>(pos_),
                  b_.begin() + static_cast<long>(pos_ + n));
    pos_ += n;
    return s;
  }

  const std::vector<uint8_t>& b_;
  size_t pos_ = 0;
  bool failed_ = false;
};

struct sent_list {
  file_list* list = nullptr;
  wire_list wire;
};

// The socket pair of the list being sent by send_bytes.
struct socket_ends {
  int sending = -1;
  int receiving = -1;
};
socket_ends list_ends;

class FlistSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    run.remote_version = profile.protocol_version;
    opt.recurse = true;
    char tmpl[] = "/tmp/flist_send_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(chmod(tmpl, 0755), 0);
    old_cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(chdir(tmpl), 0);
  }

  void TearDown() override {
    lists_.clear();
    for (const std::string& m : mounts_)
      umount2(m.c_str(), MNT_DETACH);
    EXPECT_EQ(fchdir(old_cwd_), 0);
    close(old_cwd_);
    std::string cmd = "rm -rf '" + root_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    reset_process_state();
  }

  // Paths ending in "/" are directories, the others files with `content`.
  static void make_tree(const std::vector<std::string>& paths,
                        const std::string& content = "x") {
    for (const std::string& p : paths) {
      if (p.back() == '/')
        ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p;
      else
        std::ofstream(p, std::ios::binary) << content;
    }
  }

  // Sends the list of `args` into a socket pair (its sending end held by
  // `hold`, when given) and returns what arrived.
  std::vector<uint8_t> send_bytes(std::vector<std::string> args,
                                  const flist_hold* hold = nullptr) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    list_ends = {sv[0], sv[1]};
    lists_.push_back(
        send_file_list(sv[0], args, walk_settings_from_opt(), hold));
    // The next list's pair may have other numbers: it needs a buffer of
    // its own.
    io_end_buffering(sv[0]);
    close(sv[0]);
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;)
      bytes.insert(bytes.end(), buf, buf + n);
    close(sv[1]);
    list_ends = {-1, -1};
    return bytes;
  }

  // The list send_bytes() made last.
  file_list* last_list() { return lists_.back().get(); }

  // Sends the list of `args` and decodes what arrived.
  sent_list send(std::vector<std::string> args) {
    sent_list s;
    std::vector<uint8_t> bytes = send_bytes(std::move(args));
    s.list = last_list();
    s.wire = wire_decoder(bytes).decode();
    return s;
  }

  file_list* local_list(std::vector<std::string> args) {
    lists_.push_back(send_file_list(-1, args, walk_settings_from_opt()));
    return lists_.back().get();
  }

  static std::vector<std::string> list_names(const file_list* l) {
    std::vector<std::string> out;
    for (const file_entry* f : l->files) {
      if (f->basename)
        out.push_back(f_name(f));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> wire_names(const wire_list& w) {
    std::vector<std::string> out;
    for (const wire_entry& e : w.entries)
      out.push_back(e.name);
    return out;
  }
  static std::vector<std::string> top_names(const wire_list& w) {
    std::vector<std::string> out;
    for (const wire_entry& e : w.entries) {
      if (e.flags & FL_TOP)
        out.push_back(e.name);
    }
    return out;
  }
  static const file_entry* find(const file_list* l, const std::string& name) {
    for (const file_entry* f : l->files) {
      if (f->basename && f_name(f) == name)
        return f;
    }
    return nullptr;
  }

  std::string root_;
  std::vector<std::string> mounts_;

 private:
  int old_cwd_ = -1;
  std::vector<std::unique_ptr<file_list>> lists_;
};

using names = std::vector<std::string>;

TEST_F(FlistSendTest, TrailingSlashRuleAndTopFlags) {
  make_tree({"src/", "src/a", "src/sub/", "src/sub/b"});
  struct {
    std::vector<std::string> args;
    names expected;       // sorted
    names top;            // entries that carry FL_TOP
    std::string basedir;  // directory changed into, "" for none
  } cases[] = {
      {{"src"}, {"src", "src/a", "src/sub", "src/sub/b"}, {"src"}, ""},
      {{"src/"}, {".", "a", "sub", "sub/b"}, {"."}, "src"},
      {{"./"}, {".", "src", "src/a", "src/sub", "src/sub/b"}, {"."}, ""},
      {{"src/sub"}, {"sub", "sub/b"}, {"sub"}, "src"},
      {{"src/sub/", "src/a"}, {".", "a", "b"}, {".", "a"}, "src/sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    flist_entry_reset_for_tests();
    sent_list s = send(c.args);
    EXPECT_EQ(list_names(s.list), c.expected);
    names sent = wire_names(s.wire);
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, c.expected);
    EXPECT_EQ(top_names(s.wire), c.top);
    EXPECT_EQ(s.wire.io_error, 0);
    const std::string& first_dir =
        s.list->basedirs.size() > 1 ? s.list->basedirs[1] : "";
    EXPECT_EQ(first_dir, c.basedir);
    const file_entry* dot = find(s.list, c.expected[0]);
    ASSERT_NE(dot, nullptr);
    EXPECT_EQ(dot->basedir, c.basedir.empty() ? 0 : 1);
  }
}

TEST_F(FlistSendTest, RelativeSendsImpliedDirectoriesPerChangeOfParent) {
  make_tree({"a/", "a/b/", "a/b/c", "a/b/d", "x/", "x/y"});
  opt.relative_paths = true;
  struct {
    std::vector<std::string> args;
    names wire;  // in order of sending
    int slots;
  } cases[] = {
      {{"a/b/c", "a/b/d"}, {"a", "a/b", "a/b/c", "a/b/d"}, 4},
      {{"a/b/c", "x/y", "a/b/d"},
       {"a", "a/b", "a/b/c", "x", "x/y", "a", "a/b", "a/b/d"},
       8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    flist_entry_reset_for_tests();
    sent_list s = send(c.args);
    EXPECT_EQ(wire_names(s.wire), c.wire);
    // Only the arguments are top-level; implied directories are not.
    EXPECT_EQ(top_names(s.wire), c.args);
    // The second copies of implied directories become holes in the sort;
    // the indices of the rest stay.
    EXPECT_EQ(s.list->count(), c.slots);
    names unique = c.wire;
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    EXPECT_EQ(list_names(s.list), unique);
  }
}

// An implied directory is listed even without -r, and a link on the way
// to the argument is followed only with --copy-unsafe-links: -L alone
// lists the link itself.
TEST_F(FlistSendTest, ImpliedDirectoriesFollowLinksOnlyWithCopyUnsafeLinks) {
  make_tree({"real/", "real/f"});
  ASSERT_EQ(symlink("real", "lnk"), 0);
  opt.relative_paths = true;
  struct {
    bool copy_links, copy_unsafe_links, recurse;
    bool implied_is_link;
  } cases[] = {
      {false, false, false, true},
      {true, false, true, true},
      {false, true, false, false},
      {true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "-L " << c.copy_links << " unsafe " << c.copy_unsafe_links
                 << " -r " << c.recurse);
    flist_entry_reset_for_tests();
    opt.copy_links = c.copy_links;
    opt.copy_unsafe_links = c.copy_unsafe_links;
    opt.recurse = c.recurse;
    sent_list s = send({"lnk/f"});
    EXPECT_EQ(wire_names(s.wire), (names{"lnk", "lnk/f"}));
    const file_entry* implied = find(s.list, "lnk");
    ASSERT_NE(implied, nullptr);
    EXPECT_EQ(S_ISLNK(implied->mode), c.implied_is_link);
    EXPECT_EQ(S_ISDIR(implied->mode), !c.implied_is_link);
    const file_entry* f = find(s.list, "lnk/f");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(S_ISREG(f->mode));
  }
}

// The walk goes by the settings it is given, never by the options: the
// deletion pass lists the destination's links as links while -L is on.
// Each case sets the options to the opposite of its settings.
TEST_F(FlistSendTest, WalkSettingsDecideNotTheOptions) {
  make_tree({"top/", "top/real/", "top/real/f"});
  ASSERT_EQ(symlink("real", "top/lnk"), 0);
  ASSERT_EQ(symlink("top", "arg"), 0);
  ASSERT_EQ(symlink("missing", "dangling"), 0);
  struct {
    bool follow_links, recurse;
    names listed;
    names links;
  } cases[] = {
      {false, true, {"arg", "dangling"}, {"arg", "dangling"}},
      {true,
       true,
       {"arg", "arg/lnk", "arg/lnk/f", "arg/real", "arg/real/f"},
       {}},
      {true, false, {}, {}},  // "arg" is a directory, "dangling" leads nowhere
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "follow " << c.follow_links << " recurse " << c.recurse);
    opt.copy_links = !c.follow_links;
    opt.copy_unsafe_links = !c.follow_links;
    opt.recurse = !c.recurse;
    walk_settings walk;
    walk.follow_links = c.follow_links;
    walk.recurse = c.recurse;
    std::vector<std::string> args{"arg", "dangling"};
    std::unique_ptr<file_list> l = send_file_list(-1, args, walk);
    EXPECT_EQ(list_names(l.get()), c.listed);
    names links;
    for (const file_entry* f : l->files) {
      if (f->basename && S_ISLNK(f->mode))
        links.push_back(f_name(f));
    }
    std::sort(links.begin(), links.end());
    EXPECT_EQ(links, c.links);
  }
}

TEST_F(FlistSendTest, LocalListWritesNothing) {
  make_tree({"src/", "src/keep", "src/skip.o"});
  add_exclude("*.o", false);
  int64_t written = run.stats.total_written;

  file_list* l = local_list({"src", "missing"});
  EXPECT_EQ(list_names(l), (names{"src", "src/keep"}));
  EXPECT_EQ(run.stats.total_written, written);
  // A missing destination is normal for the deletion pass; the earlier
  // release still counts it as an error.
  EXPECT_EQ(run.io_error, profile.earlier_release ? 1 : 0);

  // --delete-excluded: the deletion pass must see excluded files too.
  opt.delete_excluded = true;
  l = local_list({"src"});
  EXPECT_EQ(list_names(l), (names{"src", "src/keep", "src/skip.o"}));
  EXPECT_EQ(run.stats.total_written, written);
}

// What a held list's release saw.  It writes a marker, as the client's
// release writes what must precede the list.
struct release_record {
  int calls = 0;
  int bytes_waiting = -1;    // what the peer could read at the release
  int64_t size_walked = -1;  // run.stats.total_size at the release
};
release_record released;
constexpr int32_t release_marker = 0x7e7e7e7e;

void record_release() {
  ++released.calls;
  int waiting = -1;
  EXPECT_EQ(ioctl(list_ends.receiving, FIONREAD, &waiting), 0);
  released.bytes_waiting = waiting;
  released.size_walked = run.stats.total_size;
  write_int(list_ends.sending, release_marker);
}

TEST_F(FlistSendTest, HeldListGoesOutAfterItsReleaseUnchanged) {
  // More entries than the walk makes between two looks for the answer,
  // and fewer; every file is one byte, so run.stats.total_size counts the
  // files walked.
  std::vector<std::string> big{"big/", "big/sub/"};
  for (int i = 0; i < 150; ++i)
    big.push_back((i % 3 ? "big/f" : "big/sub/f") + std::to_string(i));
  make_tree(big);
  make_tree({"small/", "small/a", "small/b"});
  const std::map<std::string, int64_t> files{{"big", 150}, {"small", 2}};
  opt.preserve_uid = opt.preserve_gid = opt.preserve_perms = true;
  for (const char* top : {"big", "small"}) {
    for (bool answered : {true, false}) {
      SCOPED_TRACE(std::string(top) + (answered ? ", answered" : ", silent"));
      flist_entry_reset_for_tests();
      flist_send_reset_for_tests();
      const std::vector<uint8_t> plain = send_bytes({top});
      const int32_t plain_size = run.stats.flist_size;

      // The answer: there from the start, or never.
      int answer[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, answer), 0);
      if (answered) {
        ASSERT_EQ(::write(answer[1], "v", 1), 1);
      }
      flist_entry_reset_for_tests();
      flist_send_reset_for_tests();
      released = release_record{};
      run.stats.total_size = 0;
      const flist_hold hold{answer[0], record_release};
      const std::vector<uint8_t> held = send_bytes({top}, &hold);
      close(answer[0]);
      close(answer[1]);

      EXPECT_EQ(released.calls, 1);
      EXPECT_EQ(released.bytes_waiting, 0) << "entries went out early";
      // An answer there releases the list at the first look, a silent
      // peer only at the end of the walk.
      if (answered && files.at(top) > 32) {
        EXPECT_LT(released.size_walked, files.at(top));
      } else {
        EXPECT_EQ(released.size_walked, files.at(top));
      }
      const uint8_t marker[4] = {0x7e, 0x7e, 0x7e, 0x7e};
      ASSERT_GE(held.size(), sizeof marker);
      EXPECT_TRUE(std::equal(marker, marker + 4, held.begin()));
      EXPECT_EQ(std::vector<uint8_t>(held.begin() + 4, held.end()), plain);
      EXPECT_EQ(run.stats.flist_size, plain_size);
    }
  }
}

TEST_F(FlistSendTest, OneFileSystemListsMountPointEmpty) {
  make_tree({"src/", "src/f", "src/mnt/"});
  std::string mnt = root_ + "/src/mnt";
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
  mounts_.push_back(mnt);
  make_tree({"src/mnt/inner"});

  EXPECT_EQ(list_names(local_list({"src"})),
            (names{"src", "src/f", "src/mnt", "src/mnt/inner"}));
  opt.one_file_system = true;
  EXPECT_EQ(list_names(local_list({"src"})),
            (names{"src", "src/f", "src/mnt"}));
}

TEST_F(FlistSendTest, CopyUnsafeLinksReplacesOnlyLinksLeavingTheTree) {
  make_tree(
      {"p/", "p/outside", "p/q/", "p/q/src/", "p/q/src/file", "p/q/src/sub/"},
      "12345");
  ASSERT_EQ(symlink("file", "p/q/src/in"), 0);
  ASSERT_EQ(symlink("../file", "p/q/src/sub/in2"), 0);
  // p/q/src/up points at p/outside: out of the tree, however many
  // directories the argument names before it.
  ASSERT_EQ(symlink("../../outside", "p/q/src/up"), 0);
  ASSERT_EQ(symlink((root_ + "/p/outside").c_str(), "p/q/src/abs"), 0);
  opt.preserve_links = true;

  struct {
    std::string arg;
    std::string prefix;  // how the argument's entries are named
  } cases[] = {{"p/q/src", "src/"}, {"p/q/src/", ""}};
  for (bool copy_unsafe : {false, true}) {
    opt.copy_unsafe_links = copy_unsafe;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.arg + (copy_unsafe ? " copy-unsafe" : ""));
      file_list* l = local_list({c.arg});
      auto is_link = [&](const std::string& n) {
        const file_entry* f = find(l, c.prefix + n);
        EXPECT_NE(f, nullptr) << n;
        return f && S_ISLNK(f->mode) && file_link(f) != nullptr;
      };
      EXPECT_TRUE(is_link("in"));
      EXPECT_TRUE(is_link("sub/in2"));
      EXPECT_EQ(is_link("up"), !copy_unsafe);
      EXPECT_EQ(is_link("abs"), !copy_unsafe);
      if (copy_unsafe) {
        const file_entry* up = find(l, c.prefix + "up");
        ASSERT_NE(up, nullptr);
        EXPECT_TRUE(S_ISREG(up->mode));
        EXPECT_EQ(up->length, 5);
      }
    }
  }
}

TEST_F(FlistSendTest, UnreadableDirectorySetsErrorAndListsTheRest) {
  make_tree({"src/", "src/ok", "src/locked/", "src/locked/hidden", "src/z/",
             "src/z/after"});
  ASSERT_EQ(chmod("src/locked", 0), 0);
  uid_t nobody_uid;
  gid_t nogroup_gid;
  if (!name_to_uid("nobody", &nobody_uid) ||
      !name_to_gid("nogroup", &nogroup_gid))
    GTEST_SKIP() << "needs user nobody and group nogroup";

  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(err[1], 2);
    if (setgroups(0, nullptr) != 0 || setgid(nogroup_gid) != 0 ||
        setuid(nobody_uid) != 0)
      _exit(3);
    std::vector<std::string> args{"src"};
    std::unique_ptr<file_list> l =
        send_file_list(-1, args, walk_settings_from_opt());
    std::string report = "io_error=" + std::to_string(run.io_error) + "\n";
    for (const std::string& n : list_names(l.get()))
      report += n + "\n";
    ssize_t ignored = write(out[1], report.data(), report.size());
    (void)ignored;
    _exit(0);
  }
  close(out[1]);
  close(err[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  auto slurp = [](int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
      s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
  };
  std::string report = slurp(out[0]);
  std::string messages = slurp(err[0]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(report,
            "io_error=1\nsrc\nsrc/locked\nsrc/ok\nsrc/z\nsrc/z/after\n");
  EXPECT_NE(messages.find("opendir(src/locked): Permission denied\n"),
            std::string::npos)
      << messages;
}

TEST_F(FlistSendTest, OwnerAndGroupNamesFollowTheList) {
  uid_t daemon_uid, nobody_uid;
  gid_t bin_gid, nogroup_gid;
  if (!name_to_uid("daemon", &daemon_uid) ||
      !name_to_uid("nobody", &nobody_uid) || !name_to_gid("bin", &bin_gid) ||
      !name_to_gid("nogroup", &nogroup_gid))
    GTEST_SKIP() << "needs users daemon, nobody and groups bin, nogroup";
  const uint32_t nameless = 48213;
  if (getpwuid(nameless) || getgrgid(nameless))
    GTEST_SKIP() << "id " << nameless << " has a name here";
  make_tree({"src/", "src/a", "src/b", "src/c", "src/d"});
  ASSERT_EQ(chown("src/a", daemon_uid, bin_gid), 0);
  ASSERT_EQ(chown("src/b", nobody_uid, nogroup_gid), 0);
  ASSERT_EQ(chown("src/c", nameless, nameless), 0);
  ASSERT_EQ(chown("src/d", daemon_uid, bin_gid), 0);
  const id_names users{{static_cast<int32_t>(daemon_uid), "daemon"},
                       {static_cast<int32_t>(nobody_uid), "nobody"}};
  const id_names groups{{static_cast<int32_t>(bin_gid), "bin"},
                        {static_cast<int32_t>(nogroup_gid), "nogroup"}};
  struct {
    const char* name;
    bool uid, gid, numeric;
    id_names users, groups;  // what the decoder must find
  } cases[] = {
      {"-o -g", true, true, false, users, groups},
      {"-o", true, false, false, users, {}},
      {"-g", false, true, false, {}, groups},
      {"-o -g --numeric-ids", true, true, true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flist_entry_reset_for_tests();
    uidlist_reset_for_tests();
    opt.preserve_uid = c.uid;
    opt.preserve_gid = c.gid;
    opt.numeric_ids = c.numeric;
    // The decoder reads exactly the lists these options call for and then
    // the error flag; anything else on the wire leaves bytes over.
    sent_list s = send({"src"});
    EXPECT_EQ(s.wire.uids, c.users);
    EXPECT_EQ(s.wire.gids, c.groups);
    EXPECT_EQ(s.wire.io_error, 0);
    EXPECT_EQ(s.wire.entries.size(), 5u);
  }
}

TEST_F(FlistSendTest, HardLinkIdentityEqualOnlyForLinksOfOneFile) {
  make_tree({"src/", "src/a", "src/c", "src/d/", "src/e"});
  ASSERT_EQ(link("src/a", "src/b"), 0);
  ASSERT_EQ(link("src/a", "src/d/a2"), 0);
  opt.preserve_hard_links = true;
  sent_list s = send({"src"});

  std::map<std::string, std::pair<int32_t, int32_t>> ids;
  for (const wire_entry& e : s.wire.entries) {
    if (S_ISREG(e.mode))
      ids[e.name] = {e.dev, e.inode};
  }
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids["src/a"], ids["src/b"]);
  EXPECT_EQ(ids["src/a"], ids["src/d/a2"]);
  EXPECT_NE(ids["src/a"], ids["src/c"]);
  EXPECT_NE(ids["src/a"], ids["src/e"]);
  EXPECT_NE(ids["src/c"], ids["src/e"]);
  for (const auto& [name, id] : ids) {
    SCOPED_TRACE(name);
    EXPECT_EQ(id.first, 0);  // one device: index 0
    EXPECT_GE(id.second, 1);
    const file_entry* f = find(s.list, name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->link_dev, id.first);
    EXPECT_EQ(static_cast<int32_t>(f->link_inode), id.second);
  }
}

// With -c each regular file's entry carries its MD4, whether threads
// digest the files ahead of the walk or the walk digests them itself: the
// same bytes go out.  The tree mixes files with directories in one
// directory (where reading ahead stops), names that are no regular file,
// an excluded file and files of one and several read pieces.
TEST_F(FlistSendTest, ChecksumModeSendsTheSameBytesWithThreadsOrWithout) {
  make_tree({"src/", "src/sub/", "src/sub/deeper/", "src/other/"});
  std::vector<std::string> files;
  for (const char* dir : {"src/", "src/sub/", "src/sub/deeper/"}) {
    for (int i = 0; i < 90; ++i)
      files.push_back(std::string(dir) + "f" + std::to_string(i));
  }
  for (size_t i = 0; i < files.size(); ++i)
    std::ofstream(files[i], std::ios::binary)
        << std::string(i * 37, 'a' + i % 26);
  std::ofstream("src/sub/big", std::ios::binary) << std::string(300013, 'b');
  std::ofstream("src/skip.o", std::ios::binary) << "excluded";
  ASSERT_EQ(mkfifo("src/pipe", 0644), 0);
  ASSERT_EQ(symlink("f1", "src/link"), 0);
  add_exclude("*.o", false);
  opt.always_checksum = true;
  opt.preserve_links = true;
  opt.preserve_devices = true;

  digest_worker_pays_for_tests(false);
  const std::vector<uint8_t> without = send_bytes({"src"});
  // Each list starts from a fresh previous entry, as in a new process.
  flist_entry_reset_for_tests();
  uidlist_reset_for_tests();
  digest_worker_pays_for_tests(true);
  const std::vector<uint8_t> with = send_bytes({"src"});
  const file_list* threaded = last_list();
  EXPECT_EQ(with, without);

  int regular = 0;
  for (const file_entry* f : threaded->files) {
    if (!f->basename || !S_ISREG(f->mode))
      continue;
    ++regular;
    const std::string name = f_name(f);
    SCOPED_TRACE(name);
    uint8_t sum[16];
    file_checksum(name.c_str(), sum, f->length);
    ASSERT_NE(file_sum(f), nullptr);
    EXPECT_EQ(std::memcmp(file_sum(f), sum, sizeof sum), 0);
  }
  EXPECT_EQ(regular, static_cast<int>(files.size()) + 1);
}

// The deletion pass lists the destination with -c on but compares names
// only: its walk digests nothing.
TEST_F(FlistSendTest, WholeFileSumsOnlyWhenTheWalkAsksForThem) {
  make_tree({"src/", "src/f"}, "abc");
  opt.always_checksum = true;
  for (bool sums : {false, true}) {
    SCOPED_TRACE(sums);
    walk_settings walk = walk_settings_from_opt();
    walk.whole_file_sums = sums;
    std::vector<std::string> args{"src"};
    std::unique_ptr<file_list> l = send_file_list(-1, args, walk);
    const file_entry* f = find(l.get(), "src/f");
    ASSERT_NE(f, nullptr);
    if (!sums) {
      EXPECT_EQ(file_sum(f), nullptr);
      continue;
    }
    uint8_t want[16];
    file_checksum("src/f", want, 3);
    ASSERT_NE(file_sum(f), nullptr);
    EXPECT_EQ(std::memcmp(file_sum(f), want, sizeof want), 0);
  }
}

TEST_F(FlistSendTest, OverlongNamesAreLeftOutNeverCut) {
  // Twenty 200-byte components make a directory of 4020 bytes: a short
  // name fits below it, a 255-byte one would pass max_path.
  const std::string comp(200, 'd');
  std::string deep = "src";
  make_tree({"src/", "src/first"});
  ASSERT_EQ(chdir("src"), 0);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(mkdir(comp.c_str(), 0755), 0);
    ASSERT_EQ(chdir(comp.c_str()), 0);
    deep += "/" + comp;
  }
  const std::string long_name(255, 'f');
  make_tree({"short", long_name});
  ASSERT_EQ(chdir(root_.c_str()), 0);

  file_list* l = local_list({"src"});
  EXPECT_EQ(run.io_error, 1);
  EXPECT_NE(find(l, "src/first"), nullptr);
  EXPECT_NE(find(l, deep + "/short"), nullptr);
  EXPECT_EQ(l->count(), 23);  // src, first, 20 directories, short
  for (const file_entry* f : l->files)
    EXPECT_LT(f_name(f).size(), max_path);
}

TEST_F(FlistSendTest, CvsIgnoreAppliesToItsOwnDirectoryOnly) {
  make_tree({"src/", "src/x.tmp", "src/core", "src/sub/", "src/sub/y.tmp",
             "src/sub/keep", "src/sub/deep/", "src/sub/deep/z.tmp"});
  std::ofstream("src/sub/.cvsignore") << "*.tmp\n";
  const char* home = getenv("HOME");
  std::string saved_home = home ? home : "";
  setenv("HOME", root_.c_str(), 1);
  unsetenv("CVSIGNORE");
  opt.cvs_exclude = true;
  add_cvs_excludes();
  if (home)
    setenv("HOME", saved_home.c_str(), 1);
  else
    unsetenv("HOME");
  EXPECT_EQ(list_names(local_list({"src"})),
            (names{"src", "src/sub", "src/sub/.cvsignore", "src/sub/deep",
                   "src/sub/deep/z.tmp", "src/sub/keep", "src/x.tmp"}));
}

TEST_F(FlistSendTest, IncludeOnlyRulesInBothReleases) {
  make_tree({"src/", "src/a", "src/b", "src/sub/", "src/sub/c"});
  add_exclude("a", true);
  add_exclude("sub/c", true);
  add_exclude("*", false);
  // The earlier release takes the include-only shortcut: just the named
  // paths, without their directories and without a walk.  The current
  // release walks, and "*" keeps it out of "sub".
  const names expected =
      profile.earlier_release ? names{"a", "sub/c"} : names{".", "a"};
  EXPECT_EQ(list_names(local_list({"src/"})), expected);
  // With --delete the shortcut is never taken.
  opt.delete_mode = true;
  EXPECT_EQ(list_names(local_list({"src/"})), (names{".", "a"}));
}

// A daemon module's rules: what they refuse is never listed, an argument
// they refuse reads as a missing one, and --delete-excluded does not set
// them aside.
TEST_F(FlistSendTest, ModuleRulesHideWhatTheyRefuse) {
  make_tree({"pub/", "pub/a", "pub/secret/", "pub/secret/s", "priv/", "priv/p",
             "top"});
  add_module_exclude_line("secret /priv", false);
  ASSERT_TRUE(push_dir(nullptr, nullptr));
  module_exclude_set_root();
  auto missing = [](const std::string& name) {
    return (profile.earlier_release ? "" : "link_stat ") + name +
           " : No such file or directory\n";
  };
  struct {
    std::vector<std::string> args;
    bool relative;
    names expected;
    std::string messages;
  } cases[] = {
      {{"./"}, false, {".", "pub", "pub/a", "top"}, ""},
      {{"pub/"}, false, {".", "a"}, ""},
      {{"pub/secret/", "top"}, false, {"top"}, missing("pub/secret/.")},
      {{"priv/p", "nothing"},
       false,
       {},
       missing("priv/p") + missing("nothing")},
      {{"pub/secret/s"}, true, {}, missing("pub/secret/s")},
      {{"pub/a"}, true, {"pub", "pub/a"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    flist_entry_reset_for_tests();
    run.io_error = 0;
    opt.relative_paths = c.relative;
    testing::internal::CaptureStderr();
    sent_list s = send(c.args);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages);
    EXPECT_EQ(list_names(s.list), c.expected);
    names sent = wire_names(s.wire);
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, c.expected);
    EXPECT_EQ(s.wire.io_error, c.messages.empty() ? 0 : 1);
  }
  opt.relative_paths = false;

  add_exclude("a", false);
  EXPECT_EQ(list_names(local_list({"pub"})), (names{"pub"}));
  opt.delete_excluded = true;
  EXPECT_EQ(list_names(local_list({"pub"})), (names{"pub", "pub/a"}));
  opt.delete_excluded = false;

  // The earlier release's include-only shortcut names paths without a
  // walk; the module's rules still stand between them and the list.
  add_exclude("!", false);
  add_exclude("priv/p", true);
  add_exclude("top", true);
  add_exclude("*", false);
  const names expected =
      profile.earlier_release ? names{"top"} : names{".", "top"};
  EXPECT_EQ(list_names(local_list({"./"})), expected);
}

}  // namespace
}  // namespace dovex
