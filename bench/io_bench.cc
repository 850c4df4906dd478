// Throughput of the stream layer between two processes over a local socket
// pair, next to a plain read/write loop over the same kind of pair.
//
// A child writes 1 GiB, the parent reads it:
//   plain     write() of 64 KiB / read() of 32 KiB on blocking descriptors:
//             what the socket pair itself can carry
//   unframed  writefd() of 32 KiB into the output buffer / readfd() of 32 KiB
//   framed    the same with framing on (io_start_multiplex_out on the writer,
//             io_start_multiplex_in on the reader)
// The stream layer runs on non-blocking descriptors, as in the program.  The
// reader's read-ahead buffer (setup_readbuffer) is on as the program sets it
// up for the connection input, and off in the "direct" variants.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "io/io.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex {
namespace {

constexpr size_t total_bytes = size_t{1} << 30;
constexpr size_t plain_write_size = 64 * 1024;
constexpr size_t write_size = 32 * 1024;
constexpr size_t read_size = 32 * 1024;

enum class mode { plain, unframed, framed };

void set_nonblock(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void fresh_layer() {
  io_reset_for_tests();
  opt = options{};
  run = run_state{};
}

[[noreturn]] void write_side(int fd, mode m) {
  if (m == mode::plain) {
    std::vector<uint8_t> buf(plain_write_size, 0x5A);
    for (size_t done = 0; done < total_bytes;) {
      ssize_t n =
          write(fd, buf.data(), std::min(buf.size(), total_bytes - done));
      if (n <= 0)
        _exit(1);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  fresh_layer();
  set_nonblock(fd);
  if (m == mode::framed)
    io_start_multiplex_out(fd);
  else
    io_start_buffering(fd);
  std::vector<uint8_t> buf(write_size, 0x5A);
  for (size_t done = 0; done < total_bytes; done += write_size)
    writefd(fd, buf.data(), buf.size());
  io_flush();
  _exit(0);
}

// Returns the bytes read.
size_t read_side(int fd, mode m, bool readahead) {
  std::vector<uint8_t> buf(read_size);
  size_t done = 0;
  if (m == mode::plain) {
    for (;;) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0)
        return done;
      done += static_cast<size_t>(n);
    }
  }
  fresh_layer();
  set_nonblock(fd);
  if (readahead)
    setup_readbuffer(fd);
  if (m == mode::framed)
    io_start_multiplex_in(fd);
  for (; done < total_bytes; done += read_size)
    readfd(fd, buf.data(), buf.size());
  benchmark::DoNotOptimize(buf.data());
  io_close_input(fd);
  return done;
}

double cpu_seconds(const timeval& user, const timeval& sys) {
  return static_cast<double>(user.tv_sec + sys.tv_sec) +
         static_cast<double>(user.tv_usec + sys.tv_usec) / 1e6;
}

double own_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return cpu_seconds(ru.ru_utime, ru.ru_stime);
}

// Reports bytes/s, and the CPU seconds each side spent per GiB, which the
// load of a shared machine disturbs less than the elapsed time.
void BM_stream(benchmark::State& state, mode m, bool readahead) {
  double reader_cpu = 0, writer_cpu = 0;
  for (auto _ : state) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
      state.SkipWithError("socketpair failed");
      return;
    }
    pid_t writer = fork();
    if (writer == 0) {
      close(fds[1]);
      write_side(fds[0], m);
    }
    close(fds[0]);
    double cpu_before = own_cpu_seconds();
    size_t got = read_side(fds[1], m, readahead);
    reader_cpu += own_cpu_seconds() - cpu_before;
    close(fds[1]);
    int status = 0;
    rusage ru{};
    wait4(writer, &status, 0, &ru);
    writer_cpu += cpu_seconds(ru.ru_utime, ru.ru_stime);
    if (got != total_bytes || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("transfer incomplete");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(total_bytes));
  auto iterations = static_cast<double>(state.iterations());
  state.counters["reader_cpu_s"] = reader_cpu / iterations;
  state.counters["writer_cpu_s"] = writer_cpu / iterations;
}

#define STREAM_BENCH(name, m, readahead)           \
  BENCHMARK_CAPTURE(BM_stream, name, m, readahead) \
      ->Unit(benchmark::kMillisecond)              \
      ->UseRealTime()                              \
      ->Iterations(1)                              \
      ->Repetitions(10)                            \
      ->DisplayAggregatesOnly(true)

STREAM_BENCH(plain, mode::plain, false);
STREAM_BENCH(unframed, mode::unframed, true);
STREAM_BENCH(framed, mode::framed, true);
STREAM_BENCH(unframed_direct, mode::unframed, false);
STREAM_BENCH(framed_direct, mode::framed, false);

}  // namespace
}  // namespace dovex

BENCHMARK_MAIN();
