// The sender: answers each of the generator's requests with the token
// stream of the file against the receiver's signature, and relays the phase
// markers.
#include "delta/sender.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "checksum/checksum.h"
#include "delta/fileio.h"
#include "delta/match.h"
#include "delta/signature.h"
#include "delta/token.h"
#include "delta/transfer_log.h"
#include "filelist/flist.h"
#include "io/io.h"
#include "io/log.h"
#include "profile.h"
#include "util/exit.h"
#include "util/limits.h"
#include "util/message.h"
#include "util/options.h"
#include "util/protocol.h"
#include "util/run_state.h"
#include "util/syscall.h"
#include "util/unique_fd.h"

namespace dovex {
namespace {

constexpr int phase_marker = -1;

// Where the sender reads an entry: its base directory, then its name.
std::string source_path(const file_list* flist, const file_entry* file) {
  const std::string& base = flist->basedirs[file->basedir];
  if (base.empty()) return f_name(file);
  return base + "/" + f_name(file);
}

// Sends one requested file.  False when the loop must stop at once.
bool send_one(file_list* flist, int i, int f_out, int f_in) {
  file_entry* file = flist->files[static_cast<size_t>(i)];
  run.stats.num_transferred_files++;
  run.stats.total_transferred_size += file->length;
  std::string name = f_name(file);
  std::string path = source_path(flist, file);
  if (path.size() >= max_path) {
    run.io_error = 1;
    rprintf(KIND_ERROR, "send_files failed on long-named directory %s\n",
            path.c_str());
    return false;
  }
  if (opt.verbose > 2) {
    rprintf(KIND_INFO, "send_files(%d,%s)\n", i, path.c_str());
  }
  if (opt.dry_run) {
    if (!run.am_server) log_transfer(file, name.c_str());
    write_int(f_out, i);
    return true;
  }
  const transfer_stats snapshot = run.stats;
  sum_set sums = receive_sums(f_in);
  // Non-blocking, so that a FIFO swapped in for the file cannot hang us.
  unique_fd fd(do_open(path.c_str(), O_RDONLY | O_NONBLOCK, 0));
  if (!fd) {
    run.io_error = 1;
    rprintf(KIND_ERROR, "send_files failed to open %s: %s\n", path.c_str(),
            strerror(errno));
    return true;
  }
  struct stat st;
  if (do_fstat(fd.get(), &st) != 0) {
    run.io_error = 1;
    rprintf(KIND_ERROR, "fstat failed : %s\n", strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    run.io_error = 1;
    rprintf(KIND_ERROR, "send_files failed to open %s: not a regular file\n",
            path.c_str());
    return true;
  }
  file_map_ptr map = st.st_size > 0 ? map_file(fd.get(), st.st_size) : nullptr;
  if (opt.verbose > 2) {
    rprintf(KIND_INFO, "send_files mapped %s of size %.0f\n", path.c_str(),
            static_cast<double>(st.st_size));
  }
  write_int(f_out, i);
  write_int(f_out, sums.count);
  write_int(f_out, sums.block_length);
  write_int(f_out, sums.remainder);
  if (opt.verbose > 2) {
    rprintf(KIND_INFO, "calling match_sums %s\n", path.c_str());
  }
  if (!run.am_server) log_transfer(file, name.c_str());
  set_compression(path.c_str());
  match_sums(f_out, &sums, map.get(), st.st_size);
  log_send(file, &snapshot, flist->basedirs[file->basedir]);
  if (map && map_read_failed(map.get())) {
    // The receiver rejects this copy: match_sums sent a checksum that
    // cannot match the zero-filled data.  A read that came back short
    // without an error met the end of a file that shrank after its size
    // was taken.
    run.io_error = 1;
    if (map->read_errno != 0) {
      rprintf(KIND_ERROR, "read errors mapping %s: %s\n", path.c_str(),
              strerror(map->read_errno));
    } else {
      rprintf(KIND_ERROR, "file %s changed size during transfer\n",
              path.c_str());
    }
  }
  map.reset();
  fd.reset();
  if (opt.verbose > 2) rprintf(KIND_INFO, "sender finished %s\n", path.c_str());
  return true;
}

}  // namespace

void send_files(file_list* flist, int f_out, int f_in) {
  if (opt.verbose > 2) rprintf(KIND_INFO, "send_files starting\n");
  // The earlier release's stream layer reads the generator's requests
  // ahead while our writes wait (the current one reads ahead from the
  // start of the connection).
  if constexpr (profile.earlier_release)
    setup_readbuffer(f_in);
  int phase = 0;
  for (;;) {
    int i = read_int(f_in);
    if (i == phase_marker) {
      if (phase == 0 && protocol_at_least(redo_phase_protocol)) {
        phase = 1;
        csum_length = sum_length;
        write_int(f_out, phase_marker);
        if (opt.verbose > 2) rprintf(KIND_INFO, "send_files phase=%d\n", 1);
        continue;
      }
      break;
    }
    if (i < 0 || i >= flist->count() ||
        !flist->files[static_cast<size_t>(i)]->basename) {
      fatal(EXIT_PROTOCOL, "Invalid file index %d (count=%d)\n", i,
            flist->count());
    }
    if (!send_one(flist, i, f_out, f_in)) return;
  }
  if (opt.verbose > 2) rprintf(KIND_INFO, "send files finished\n");
  match_report();
  write_int(f_out, phase_marker);
}

}  // namespace dovex
