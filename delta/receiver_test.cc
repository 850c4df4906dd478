// Temporary names and the quick check of the receiving side, a rebuilt
// copy that is its basis byte for byte, and what a daemon module's rules
// keep the receiving side from touching.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checksum/checksum.h"
#include "delta/deletion.h"
#include "delta/generator.h"
#include "delta/receiver.h"
#include "delta/fileio.h"
#include "delta/sent_headers.h"
#include "filelist/exclude.h"
#include "filelist/flist.h"
#include "io/io.h"
#include "io/wire.h"
#include "profile.h"
#include "tests/support/fresh_state.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/sock_pair.h"
#include "util/exit.h"
#include "util/limits.h"
#include "util/options.h"
#include "util/path.h"
#include "util/protocol.h"
#include "util/run_state.h"
#include "util/unique_fd.h"

namespace dovex {
namespace {

class ReceivingSideTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_process_state(); }
};

TEST_F(ReceivingSideTest, TemporaryNamesStayInTheDestinationDirectory) {
  struct {
    const char* fname;
    const char* tmpdir;
    const char* expected;
  } cases[] = {
      {"file", nullptr, ".file.XXXXXX"},
      {"a/b/file", nullptr, "a/b/.file.XXXXXX"},
      {"a/b/file", "/var/tmp", "/var/tmp/.file.XXXXXX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fname);
    if (c.tmpdir) opt.tmpdir = c.tmpdir;
    std::optional<std::string> tmp = get_tmpname(c.fname);
    ASSERT_TRUE(tmp.has_value());
    EXPECT_EQ(*tmp, c.expected);
    opt.tmpdir.reset();
  }
}

TEST_F(ReceivingSideTest, LongNamesStillGetATemporaryName) {
  // A 255-byte last component is legal; its temporary name must fit too.
  std::string name = "d/" + std::string(255, 'n');
  std::optional<std::string> tmp = get_tmpname(name.c_str());
  ASSERT_TRUE(tmp.has_value());
  std::string leaf = tmp->substr(tmp->rfind('/') + 1);
  EXPECT_LE(leaf.size(), 255u);
  EXPECT_EQ(leaf.substr(leaf.size() - 7), ".XXXXXX");
  // A path that cannot fit at all is refused, not cut.
  std::string deep;
  while (deep.size() < max_path) deep += "dddddddddd/";
  deep += "f";
  EXPECT_FALSE(get_tmpname(deep.c_str()).has_value());
}

TEST_F(ReceivingSideTest, QuickCheck) {
  file_entry f{};
  f.length = 100;
  f.modtime = 1000;
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  struct {
    const char* what;
    int64_t size;
    time_t mtime;
    bool size_only, ignore_times;
    bool up_to_date;
  } cases[] = {
      {"same size and time", 100, 1000, false, false, true},
      {"other time", 100, 1001, false, false, false},
      {"other size", 99, 1000, false, false, false},
      {"other time, --size-only", 100, 5, true, false, true},
      {"same size and time, -I", 100, 1000, false, true, false},
      {"other size, --size-only", 99, 1000, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    st.st_size = c.size;
    st.st_mtime = c.mtime;
    opt.size_only = c.size_only;
    opt.ignore_times = c.ignore_times;
    EXPECT_EQ(skip_file("x", &f, st), c.up_to_date);
  }
}

// One file received over a crafted stream into a scratch directory whose
// "f" is the basis: with --block-size 4 its data "AAAABBBBCC" is three
// blocks of 4, 4 and 2 bytes.
class IdenticalCopyTest : public ::testing::Test {
 protected:
  static constexpr const char* basis_data = "AAAABBBBCC";
  // A token: a block index, or literal data when `literal` is given.
  struct token {
    int32_t block;
    const char* literal;
  };
  static token blk(int32_t block) { return {block, nullptr}; }
  static token lit(const char* data) { return {0, data}; }
  static constexpr sum_header basis_header = {3, 4, 2};
  static constexpr sum_header empty_header = {0, 4, 0};

  void SetUp() override {
    reset_process_state();
    run.remote_version = profile.protocol_version;
    opt.preserve_times = true;
    opt.block_size = 4;
    sent_headers_open(1);
    scratch_.emplace("identical-copy");
    ASSERT_TRUE(scratch_->entered());
    std::ofstream("f") << basis_data;
    file_entry* f = list_.new_entry();
    f->basename = list_.store("f", 1);
    f->mode = S_IFREG | 0644;
    f->modtime = 1000;
    list_.files.push_back(f);
  }
  void TearDown() override {
    sent_headers_close();
    reset_process_state();
    scratch_.reset();
  }

  // Receives `tokens` for "f" (the checksum that of `data`, or a wrong one)
  // after the signature header `head` the sender echoes, and returns what
  // went back to the generator.  The generator sent `sent` (by default the
  // same header); nullopt: it asked for nothing.
  std::vector<int32_t> receive(
      const std::vector<token>& tokens, const std::string& data, bool good_sum,
      sum_header head = basis_header,
      std::optional<sum_header> sent = std::nullopt,
      bool requested = true) {
    if (requested)
      sent_header_note(0, sent.value_or(head));
    list_.files[0]->length = static_cast<int64_t>(data.size());
    std::vector<uint8_t> stream;
    auto put = [&stream](int32_t v) {
      uint8_t b[4];
      put_int32(b, v);
      stream.insert(stream.end(), b, b + 4);
    };
    for (int32_t v : {0, head.count, head.length, head.remainder})
      put(v);  // the index, then the header
    for (const token& t : tokens) {
      if (t.literal) {
        put(static_cast<int32_t>(strlen(t.literal)));
        stream.insert(stream.end(), t.literal, t.literal + strlen(t.literal));
      } else {
        put(-(t.block + 1));
      }
    }
    put(0);
    uint8_t sum[sum_length];
    sum_init(static_cast<int64_t>(data.size()));
    sum_update(data.data(), data.size());
    sum_end(sum);
    if (!good_sum)
      sum[0] ^= 1;
    if (protocol_at_least(file_sum_protocol))
      stream.insert(stream.end(), sum, sum + sum_length);
    put(-1);
    if (protocol_at_least(redo_phase_protocol))
      put(-1);
    sock_pair in;
    put_bytes(in.b, stream);
    in.close_b();  // reading past the stream's end fails the test
    int redo[2];
    EXPECT_EQ(pipe(redo), 0);
    recv_files(in.a, &list_, nullptr, redo[1]);
    close(redo[1]);
    std::vector<int32_t> back;
    uint8_t b[4];
    while (read(redo[0], b, sizeof b) == 4)
      back.push_back(get_int32(b));
    close(redo[0]);
    return back;
  }

  static std::string content() {
    std::ifstream in("f");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  static std::vector<std::string> names() {
    std::vector<std::string> found;
    DIR* d = opendir(".");
    while (const dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        found.emplace_back(e->d_name);
    }
    closedir(d);
    return found;
  }

  std::optional<scratch_dir> scratch_;
  file_list list_;
};

TEST_F(IdenticalCopyTest, OnlyTheBasisBlocksInOrderKeepTheFile) {
  struct {
    const char* what;
    std::vector<token> tokens;
    const char* result;
    bool kept;
  } cases[] = {
      {"all blocks in order", {blk(0), blk(1), blk(2)}, basis_data, true},
      {"blocks in order, then literal data",
       {blk(0), blk(1), blk(2), lit("DD")},
       "AAAABBBBCCDD",
       false},
      {"literal data, then blocks in order",
       {lit("X"), blk(0), blk(1), blk(2)},
       "XAAAABBBBCC",
       false},
      {"the same bytes, the last block as literal data",
       {blk(0), blk(1), lit("CC")},
       basis_data,
       false},
      {"blocks out of order", {blk(1), blk(0), blk(2)}, "BBBBAAAACC", false},
      {"a block twice",
       {blk(0), blk(0), blk(1), blk(2)},
       "AAAAAAAABBBBCC",
       false},
      {"the first blocks only", {blk(0), blk(1)}, "AAAABBBB", false},
      {"nothing", {}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream("f") << basis_data;
    struct stat before;
    ASSERT_EQ(stat("f", &before), 0);
    EXPECT_EQ(receive(c.tokens, c.result, true), std::vector<int32_t>{-1});
    EXPECT_EQ(content(), c.result);
    struct stat after;
    ASSERT_EQ(stat("f", &after), 0);
    EXPECT_EQ(after.st_ino == before.st_ino, c.kept);
    EXPECT_EQ(after.st_mtime, 1000);
    EXPECT_EQ(names(), std::vector<std::string>{"f"});  // no temporary file
  }
}

TEST_F(IdenticalCopyTest, AnEmptyFileStaysEmpty) {
  std::ofstream("f", std::ios::trunc).flush();
  struct stat before;
  ASSERT_EQ(stat("f", &before), 0);
  EXPECT_EQ(receive({}, "", true, empty_header), std::vector<int32_t>{-1});
  struct stat after;
  ASSERT_EQ(stat("f", &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, 0);
  EXPECT_EQ(after.st_mtime, 1000);
}

TEST_F(IdenticalCopyTest, ACopyThatFailsVerificationIsRedoneUnwritten) {
  ASSERT_EQ(utime("f", nullptr), 0);
  struct stat before;
  ASSERT_EQ(stat("f", &before), 0);
  // Phase 1 asks the generator for the file again.
  EXPECT_EQ(receive({blk(0), blk(1), blk(2)}, basis_data, false),
            (std::vector<int32_t>{0, -1}));
  struct stat after;
  ASSERT_EQ(stat("f", &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtime, before.st_mtime);  // its attributes untouched
  EXPECT_EQ(content(), basis_data);
  EXPECT_EQ(names(), std::vector<std::string>{"f"});
}

// Before protocol 13 one marker ends the transfer and nothing goes back to
// the generator; before 14 no file checksum follows the tokens.
TEST_F(IdenticalCopyTest, PhasesAndFileChecksumFollowTheProtocol) {
  for (int version : {11, 12, 13, 14}) {
    SCOPED_TRACE(version);
    run.remote_version = version;
    std::ofstream("f") << basis_data;
    const std::vector<int32_t> back =
        receive({lit("X"), blk(1)}, "XBBBB", true);
    EXPECT_EQ(back, version >= 13 ? std::vector<int32_t>{-1}
                                  : std::vector<int32_t>{});
    EXPECT_EQ(content(), "XBBBB");
  }
}

// The header the sender echoes must be the one the generator sent (the
// basis's signature, or the empty one when it had none or with -W): any
// other would let a few bytes of stream stand for blocks the basis does not
// have.
TEST_F(IdenticalCopyTest, TheEchoedHeaderMustBeTheOneSent) {
  EXPECT_EQ(receive({lit("new")}, "new", true, empty_header),
            std::vector<int32_t>{-1});
  EXPECT_EQ(content(), "new");

  struct bad_case {
    const char* what;
    sum_header sent;
    sum_header echoed;
    const char* message;
  };
  const bad_case cases[] = {
      {"the basis in larger blocks", basis_header, {1, 1 << 24, 10},
       "count=1 n=16777216 rem=10 for f does not match the one sent "
       "\\(count=3 n=4 rem=2\\)"},
      {"one block less", basis_header, {2, 4, 2}, "count=2 n=4 rem=2 for f"},
      {"blocks where none were sent", empty_header, basis_header,
       "count=3 n=4 rem=2 for f does not match the one sent \\(count=0 n=4 "
       "rem=0\\)"},
      {"the largest header where none was sent", empty_header,
       {0x7fffffff, 1 << 24, 0}, "count=2147483647 n=16777216 rem=0 for f"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(receive({blk(0), blk(0), blk(0)}, "AAAAAAAAAAAA", true,
                        c.echoed, c.sent),
                ::testing::ExitedWithCode(EXIT_STREAM_IO), c.message);
  }
  EXPECT_EQ(content(), "new");
}

TEST_F(IdenticalCopyTest, AFileNotAskedForIsAProtocolError) {
  EXPECT_EXIT(receive({lit("new")}, "new", true, empty_header, std::nullopt,
                      false),
              ::testing::ExitedWithCode(EXIT_PROTOCOL),
              "f \\(index 0\\) was not requested in recv_files");
}

// A basis that went away after the generator sent its signature is the
// file's problem: its blocks cannot be had, so the copy is redone.
TEST_F(IdenticalCopyTest, ABasisGoneSinceItsSignatureIsRedone) {
  ASSERT_EQ(unlink("f"), 0);
  EXPECT_EQ(receive({blk(0), blk(1), blk(2)}, basis_data, true),
            (std::vector<int32_t>{0, -1}));
}

// The receiving side of a module with rules, in a scratch directory that
// is the module's root and the destination.
class ModuleReceivingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    scratch_.emplace("module-receive");
    ASSERT_TRUE(scratch_->entered());
    add_module_exclude_line("secret *.log /tmp/", false);
    module_exclude_set_root();
  }
  void TearDown() override {
    reset_process_state();
    scratch_.reset();
  }

  // Appends an entry for `name` to list_ (a link when `target` is given).
  file_entry* entry(const std::string& name, mode_t mode,
                    const char* target = nullptr) {
    file_entry* f = list_.new_entry();
    size_t slash = name.rfind('/');
    if (slash != std::string::npos)
      f->dirname = list_.store(name.c_str(), slash);
    const std::string base = name.substr(slash + 1);
    f->basename = list_.store(base.c_str(), base.size());
    f->mode = static_cast<uint16_t>(mode);
    f->modtime = 1000;
    if (target)
      list_.new_extra(f)->link = list_.store(target, strlen(target));
    list_.files.push_back(f);
    return f;
  }

  static bool exists(const char* name) {
    struct stat st;
    return lstat(name, &st) == 0;
  }
  static bool is_dir(const char* name) {
    struct stat st;
    return lstat(name, &st) == 0 && S_ISDIR(st.st_mode);
  }

  std::optional<scratch_dir> scratch_;
  file_list list_;
};

TEST_F(ModuleReceivingTest, GeneratorNeitherCreatesNorRequestsRefusedEntries) {
  ASSERT_EQ(mkdir("pub", 0755), 0);
  ASSERT_EQ(mkdir("tmp", 0755), 0);  // refused as a directory only
  std::ofstream("tmp/keep") << "kept";
  ASSERT_EQ(mkdir("box", 0755), 0);
  std::ofstream("box/secret") << "kept";
  std::ofstream("box/plain") << "replaceable";
  opt.preserve_links = true;
  opt.force_delete = true;
  opt.recurse = true;
  entry("secret", S_IFDIR | 0755);
  entry("secret/inner", S_IFREG | 0644);
  entry("pub/x.log", S_IFREG | 0644);
  entry("pub/secret", S_IFLNK | 0777, "..");
  entry("pub/newdir", S_IFDIR | 0755);
  entry("tmp", S_IFREG | 0644);  // would replace the refused directory
  entry("box", S_IFREG | 0644);  // replaces a directory with refused contents
  const int ok = static_cast<int>(list_.files.size());
  entry("pub/ok", S_IFREG | 0644);

  sock_pair s;
  for (int i = 0; i < list_.count(); ++i) {
    std::string name = f_name(list_.files[static_cast<size_t>(i)]);
    SCOPED_TRACE(name);
    recv_generator(name.c_str(), &list_, i, s.a);
  }
  io_flush();
  s.close_a();
  const std::vector<int32_t> sent = get_ints(s.b);

  // Only pub/ok is asked for: its index and an empty signature header.
  // box is not, as its old directory could not go.
  EXPECT_EQ(sent, (std::vector<int32_t>{ok, 0, opt.block_size, 0}));
  EXPECT_FALSE(exists("secret"));
  EXPECT_FALSE(exists("pub/secret"));
  EXPECT_TRUE(is_dir("pub/newdir"));
  EXPECT_TRUE(exists("tmp/keep"));
  EXPECT_TRUE(exists("box/secret"));
  EXPECT_FALSE(exists("box/plain"));
  EXPECT_EQ(run.io_error, 1);  // box could not be cleared
}

TEST_F(ModuleReceivingTest, DeletionPassLeavesRefusedEntriesAlone) {
  ASSERT_EQ(mkdir("secret", 0755), 0);
  std::ofstream("secret/s") << "s";
  std::ofstream("x.log") << "log";
  std::ofstream("old") << "old";
  std::ofstream("excluded_by_client") << "c";
  file_entry* top = entry(".", S_IFDIR | 0755);
  top->flags = FL_TOP;
  opt.recurse = true;
  opt.delete_mode = true;
  add_exclude("excluded_by_client", false);
  delete_files(&list_);
  EXPECT_FALSE(exists("old"));
  EXPECT_TRUE(exists("excluded_by_client"));
  EXPECT_TRUE(exists("secret/s"));
  EXPECT_TRUE(exists("x.log"));
  // --delete-excluded sets aside the client's rules, not the module's.
  opt.delete_excluded = true;
  delete_files(&list_);
  EXPECT_FALSE(exists("excluded_by_client"));
  EXPECT_TRUE(exists("secret/s"));
  EXPECT_TRUE(exists("x.log"));
  EXPECT_EQ(run.io_error, 0);
}

TEST_F(ModuleReceivingTest, RefusedEntriesBecomeHolesWhoseIndexIsAnError) {
  entry("a", S_IFREG | 0644);
  entry("secret", S_IFREG | 0644);
  entry("pub/secret/x", S_IFREG | 0644);
  entry("tmp", S_IFDIR | 0755);
  entry("tmp", S_IFREG | 0644);
  drop_module_excluded(&list_, nullptr);
  std::vector<bool> kept;
  for (const file_entry* f : list_.files)
    kept.push_back(f->basename != nullptr);
  EXPECT_EQ(kept, (std::vector<bool>{true, false, false, false, true}));

  // A single entry is judged by the name it is written to.
  file_list one;
  file_entry* f = one.new_entry();
  f->basename = one.store("a", 1);
  f->mode = S_IFREG | 0644;
  one.files.push_back(f);
  drop_module_excluded(&one, "b.log");
  EXPECT_EQ(one.files[0]->basename, nullptr);

  // A client that sends the index of a refused entry ends the transfer.
  EXPECT_EXIT(
      {
        sock_pair s;
        uint8_t index[4];
        put_int32(index, 1);
        put_bytes(s.b, {index, index + 4});
        s.close_b();
        recv_files(s.a, &list_, nullptr, -1);
      },
      ::testing::ExitedWithCode(EXIT_PROTOCOL),
      "Invalid file index 1 in recv_files");
}

// A stream of a few bytes that names a large basis block again and again
// keeps the receiver busy without reading: --timeout still ends it.
TEST_F(ReceivingSideTest, TimeoutEndsWorkThatNeverWaits) {
  scratch_dir scratch("busy-receiver");
  ASSERT_TRUE(scratch.entered());
  constexpr int32_t block = 1 << 24;
  { std::ofstream("basis").flush(); }
  ASSERT_EQ(truncate("basis", block), 0);
  unique_fd fd(open("basis", O_RDONLY));
  file_map_ptr map = map_file(fd.get(), block);
  run.remote_version = profile.protocol_version;
  io_set_timeout(1);
  EXPECT_EXIT(
      {
        sock_pair s;
        std::vector<uint8_t> stream;
        auto put = [&stream](int32_t v) {
          uint8_t b[4];
          put_int32(b, v);
          stream.insert(stream.end(), b, b + 4);
        };
        for (int32_t v : {1, block, 0})
          put(v);
        for (int i = 0; i < 1000; ++i)  // each costs a checksum of 16 MiB
          put(-1);
        put(0);
        stream.resize(stream.size() + sum_length);
        put_bytes(s.b, stream);
        (void)receive_data(s.a, map.get(), block, {1, block, 0}, -1, "basis",
                           block);
      },
      ::testing::ExitedWithCode(EXIT_TIMEOUT), "io timeout after");
}

// A sender that names one huge file again and again: the sum of the sizes
// moved must not wrap.
TEST_F(ReceivingSideTest, TransferredSizeSumIsChecked) {
  file_list list;
  file_entry* f = list.new_entry();
  f->basename = list.store("big", 3);
  f->mode = S_IFREG | 0644;
  f->length = INT64_MAX;
  list.files.push_back(f);
  opt.dry_run = true;
  run.am_server = true;
  EXPECT_EXIT(
      {
        sock_pair s;
        std::vector<uint8_t> indices(8);
        put_int32(indices.data(), 0);
        put_int32(indices.data() + 4, 0);
        put_bytes(s.b, indices);
        s.close_b();
        recv_files(s.a, &list, nullptr, -1);
      },
      ::testing::ExitedWithCode(EXIT_PROTOCOL),
      "transferred size beyond 63 bits at big in recv_files");
}

// --compare-dest naming a directory the module refuses: its files are no
// basis, neither for the signature the generator sends nor for the blocks
// a hostile sender names without having been sent a signature.
TEST_F(ModuleReceivingTest, RefusedFilesAreNoBasis) {
  run.remote_version = profile.protocol_version;
  sent_headers_open(1);
  const std::string data = "0123456789";
  for (const char* dir : {"secret", "cmp"}) {
    ASSERT_EQ(mkdir(dir, 0755), 0);
    std::ofstream(std::string(dir) + "/x") << data;
  }
  entry("x", S_IFREG | 0644)->length = static_cast<int64_t>(data.size());
  uint8_t sum[sum_length];
  sum_init(static_cast<int64_t>(data.size()));
  sum_update(data.data(), data.size());
  sum_end(sum);
  // Index 0: the header of one 10-byte block, a reference to it, the end,
  // the file's checksum; then the ends of both phases.
  std::vector<uint8_t> stream;
  for (int32_t v : {0, 1, 700, 10, -1, 0}) {
    uint8_t b[4];
    put_int32(b, v);
    stream.insert(stream.end(), b, b + 4);
  }
  stream.insert(stream.end(), sum, sum + sum_length);
  for (int i = 0; i < 8; ++i)
    stream.push_back(0xff);

  for (const char* dir : {"cmp", "secret"}) {
    SCOPED_TRACE(dir);
    const bool refused = std::string(dir) == "secret";
    opt.compare_dest = dir;
    sock_pair gen;
    recv_generator("x", &list_, 0, gen.a);
    io_flush();
    uint8_t header[8];
    ASSERT_EQ(read(gen.b, header, sizeof header), 8);
    EXPECT_EQ(get_int32(header + 4), refused ? 0 : 1);  // blocks in the sums

    sock_pair in;
    put_bytes(in.b, stream);
    int redo[2];
    ASSERT_EQ(pipe(redo), 0);
    if (refused) {
      // Blocks named for a file the generator had no basis for.
      EXPECT_EXIT(recv_files(in.a, &list_, nullptr, redo[1]),
                  ::testing::ExitedWithCode(EXIT_STREAM_IO),
                  "count=1 n=700 rem=10 for x does not match the one sent "
                  "\\(count=0 n=700 rem=0\\)");
      EXPECT_FALSE(exists("x"));
      close(redo[0]);
      close(redo[1]);
      continue;
    }
    recv_files(in.a, &list_, nullptr, redo[1]);
    close(redo[1]);
    std::ifstream copy("x");
    std::string got((std::istreambuf_iterator<char>(copy)), {});
    EXPECT_EQ(got, data);
    uint8_t back[4];
    EXPECT_EQ(read(redo[0], back, sizeof back), 4);
    EXPECT_EQ(get_int32(back), -1);  // nothing redone
    close(redo[0]);
    unlink("x");
  }
  sent_headers_close();
}

TEST_F(ModuleReceivingTest, NoTemporaryFilesInARefusedDirectory) {
  for (const char* tmpdir : {"secret", "pub/secret/t", "tmp", "scratch"}) {
    SCOPED_TRACE(tmpdir);
    opt.tmpdir = tmpdir;
    std::optional<std::string> tmp = get_tmpname("a/file");
    ASSERT_TRUE(tmp.has_value());
    const std::string beside = "a/.file.XXXXXX";
    EXPECT_EQ(*tmp, std::string(tmpdir) == "scratch"
                        ? std::string("scratch/.file.XXXXXX")
                        : beside);
  }
}

}  // namespace
}  // namespace dovex
