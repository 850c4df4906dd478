// File-list receiving and sorting at scale.
//
//   flist_bench [ENTRIES]          (default 1,000,000)
//
// Memory: a forked writer builds a list of ENTRIES regular files spread
// evenly over 10,000 directories (full paths 30 to 60 characters), encodes
// it into an in-memory file exactly as a sender would (entries, end byte,
// error flag) and then streams those bytes through a socket pair.  The
// reading process receives, sorts and cleans the list with recv_file_list
// and reports its resident memory (from /proc/self/statm) before and after,
// per entry.
//
// Speed: clean_flist on a list of ENTRIES in walk order (directories one
// after the other, each directory's files in random order, as readdir gives
// them) and on the same list fully shuffled.
//
// Deterministic: one fixed seed.
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "filelist/flist.h"
#include "io/io.h"
#include "profile.h"
#include "util/options.h"
#include "util/run_state.h"

namespace {

using namespace dovex;

constexpr int directories = 10000;
constexpr size_t min_path = 30;
constexpr size_t max_path_len = 60;

long resident_bytes() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (!f)
    return -1;
  long size = 0, resident = 0;
  if (fscanf(f, "%ld %ld", &size, &resident) != 2)
    resident = -1;
  fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t)
      .count();
}

std::string letters(std::mt19937_64& rng, size_t n) {
  std::string s(n, 'a');
  for (char& c : s)
    c = static_cast<char>('a' + rng() % 26);
  return s;
}

// The list a walk would produce, in walk order.  Directory parts are 12 to
// 40 characters ("tN/<letters>/dI"); each file's full path length is drawn
// uniformly from what remains of 30..60 with a basename of at least 5.
struct tree {
  std::vector<std::string> paths;
  size_t basename_bytes = 0;
};

tree make_tree(size_t entries) {
  std::mt19937_64 rng(1);
  tree t;
  t.paths.reserve(entries);
  size_t per_dir = (entries + directories - 1) / directories;
  for (int d = 0; d < directories && t.paths.size() < entries; ++d) {
    std::string head = "t" + std::to_string(d / 1000) + "/";
    std::string tail = "/d" + std::to_string(d);
    size_t dir_len = 12 + rng() % 29;
    size_t pad = dir_len > head.size() + tail.size() + 1
                     ? dir_len - head.size() - tail.size()
                     : 1;
    std::string dir = head + letters(rng, pad) + tail;
    std::vector<std::string> files;
    for (size_t i = 0; i < per_dir && t.paths.size() + files.size() < entries;
         ++i) {
      size_t lo = std::max(min_path, dir.size() + 1 + 5);
      size_t len = lo + rng() % (max_path_len - lo + 1);
      std::string base = "f" + std::to_string(i) + "_";
      base += letters(rng, len - dir.size() - 1 - base.size());
      t.basename_bytes += base.size() + 1;
      files.push_back(dir + "/" + base);
    }
    std::shuffle(files.begin(), files.end(), rng);
    for (std::string& p : files)
      t.paths.push_back(std::move(p));
  }
  return t;
}

file_entry* add_entry(file_list* list, const std::string& path, int64_t i) {
  file_entry* f = list->new_entry();
  size_t slash = path.rfind('/');
  f->dirname = list->share_dirname(path.data(), slash);
  f->basename = list->store(path.data() + slash + 1, path.size() - slash - 1);
  f->mode = S_IFREG | 0644;
  f->length = 1000 + i % 100000;
  f->modtime = 1700000000 + i % 1000;
  list->files.push_back(f);
  return f;
}

// The writer: encodes everything first, then streams the bytes.
[[noreturn]] void writer(int sock, size_t entries) {
  int mem = memfd_create("flist", 0);
  if (mem < 0)
    _exit(1);
  tree t = make_tree(entries);
  file_list list;
  io_start_buffering(mem);
  for (size_t i = 0; i < t.paths.size(); ++i)
    send_file_entry(add_entry(&list, t.paths[i], static_cast<int64_t>(i)), mem,
                    0);
  send_file_entry(nullptr, mem, 0);
  write_int(mem, 0);  // the sender's error flag
  io_end_buffering(mem);
  io_flush();
  off_t size = lseek(mem, 0, SEEK_CUR);
  fprintf(stderr, "encoded stream: %lld bytes (%.1f bytes per entry)\n",
          static_cast<long long>(size),
          static_cast<double>(size) / static_cast<double>(entries));
  lseek(mem, 0, SEEK_SET);
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = read(mem, buf.data(), buf.size());
    if (n <= 0)
      break;
    for (ssize_t at = 0; at < n;) {
      ssize_t w = write(sock, buf.data() + at, static_cast<size_t>(n - at));
      if (w <= 0)
        _exit(1);
      at += w;
    }
  }
  _exit(0);
}

void bench_receive(size_t entries, long startup_rss) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    perror("socketpair");
    exit(1);
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[1]);
    writer(fds[0], entries);
  }
  close(fds[0]);

  setup_readbuffer(fds[1]);
  long before = resident_bytes();
  auto t0 = std::chrono::steady_clock::now();
  std::unique_ptr<file_list> list = recv_file_list(fds[1]);
  double took = seconds_since(t0);
  long after = resident_bytes();
  int status = 0;
  waitpid(pid, &status, 0);

  auto n = static_cast<double>(list->count());
  printf("received %d entries in %.2f s (writer streaming included)\n",
         list->count(), took);
  printf(
      "resident: start-up %.1f MiB, before receiving %.1f MiB, after %.1f "
      "MiB\n",
      static_cast<double>(startup_rss) / 1048576.0,
      static_cast<double>(before) / 1048576.0,
      static_cast<double>(after) / 1048576.0);
  printf(
      "resident per entry beyond start-up: %.1f bytes (beyond the moment "
      "before receiving: %.1f)\n",
      static_cast<double>(after - startup_rss) / n,
      static_cast<double>(after - before) / n);
  close(fds[1]);
}

void bench_sort(size_t entries) {
  tree t = make_tree(entries);
  printf("mean basename with terminator: %.1f bytes\n",
         static_cast<double>(t.basename_bytes) /
             static_cast<double>(t.paths.size()));
  file_list list;
  for (size_t i = 0; i < t.paths.size(); ++i)
    add_entry(&list, t.paths[i], static_cast<int64_t>(i));
  std::vector<std::string>().swap(t.paths);

  auto t0 = std::chrono::steady_clock::now();
  clean_flist(&list, false);
  printf("clean_flist, walk order:     %.3f s for %d entries\n",
         seconds_since(t0), list.count());

  std::mt19937_64 rng(2);
  std::shuffle(list.files.begin(), list.files.end(), rng);
  t0 = std::chrono::steady_clock::now();
  clean_flist(&list, false);
  printf("clean_flist, fully shuffled: %.3f s for %d entries\n",
         seconds_since(t0), list.count());

  t0 = std::chrono::steady_clock::now();
  clean_flist(&list, false);
  printf("clean_flist, already sorted: %.3f s\n", seconds_since(t0));
}

}  // namespace

int main(int argc, char** argv) {
  long startup_rss = resident_bytes();
  size_t entries = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  run.remote_version = profile.protocol_version;
  bench_receive(entries, startup_rss);
  bench_sort(entries);
  return 0;
}
