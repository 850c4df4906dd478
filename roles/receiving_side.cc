// The receiving side of a connection: the fork into the generator, which
// keeps the connection's output, and the receiver child, which keeps its
// input.  A receiving server and a pulling client both run it.
//
// Channels after the fork (socket pairs in the current release, a pipe in
// the earlier one; each end is closed at once in the process that does not
// use it):
//   redo pipe   receiver writes the indices of files to request again and
//               (current release) its last word; generator reads
//   error pipe  receiver writes its messages as frames; generator reads
//               them and forwards them to the client (current release
//               only: the earlier build has no error pipe)
//
// The deletion pass before the transfer runs before the fork in both
// releases: run by the receiver while the generator is already creating
// entries, its listing would meet what the generator has just made (a new
// directory it may not read, say) and fail a sound transfer by chance.
#include "roles/receiving_side.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "delta/deletion.h"
#include "delta/dest_status.h"
#include "delta/generator.h"
#include "delta/hlink.h"
#include "delta/receiver.h"
#include "delta/receiver_temps.h"
#include "delta/sent_headers.h"
#include "filelist/exclude.h"
#include "filelist/flist.h"
#include "io/io.h"
#include "io/log.h"
#include "profile.h"
#include "roles/process.h"
#include "roles/statistics.h"
#include "util/beneath.h"
#include "util/exit.h"
#include "util/message.h"
#include "util/options.h"
#include "util/path.h"
#include "util/protocol.h"
#include "util/run_state.h"
#include "util/signals.h"
#include "util/syscall.h"
#include "util/unique_fd.h"

namespace dovex {
namespace {

constexpr int receiver_done = 1;  // the receiver's last word on the redo pipe

// `error_fd` (-1 for none) carries the receiver's messages until it ends.
[[noreturn]] void run_receiver(int f_in, int f_out, file_list* flist,
                               const char* local_name, unique_fd redo,
                               int error_fd) {
  if (f_in != f_out)
    close(f_out);
  if constexpr (!profile.earlier_release) {
    io_multiplexing_close();
    if (error_fd >= 0)
      set_error_fd(error_fd);
  }
  recv_files(f_in, flist, local_name, redo.get());
  report(f_in);
  if constexpr (profile.earlier_release) {
    io_flush();
    exit_cleanup(EXIT_OK);
  } else {
    write_int(redo.get(), receiver_done);
    redo.reset();
    io_flush();
    // The generator ends us with SIGUSR2 once it has read our last word.
    for (;;) {
      sleep(60);
      check_signals();
    }
  }
}

// Names from the list resolve beneath the destination from now on; the
// user's own directories keep their meaning relative to it (user_dir()).
// A single destination name is the user's, not the list's, and needs no
// confinement.
void confine_to_destination() {
  int root = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) fatal(EXIT_SELECTION, "open . : %s\n", strerror(errno));
  beneath_set_root(root, curr_dir());
  // A module's access rules see names, so names must be where they say.
  beneath_refuse_links(module_excludes_in_force());
  // The user's own links may be followed on the client; a server (and a
  // daemon module) never lets a name lead outside.
  if (opt.copy_links && !run.am_server && !run.am_daemon) {
    beneath_follow_old_links(run.starttime);
  }
}

// The receiver child and its two pipes, for the generator: when either pipe
// ends early the receiver has died, and its exit code is the run's.
pid_t receiver_pid = -1;
int receiver_redo_fd = -1;
int receiver_error_fd = -1;

// Waits for the receiver; one killed outright leaves its temporary files
// to us.
int reap_receiver(pid_t pid) {
  int status = -1;
  int code = wait_process(pid, &status);
  if (status != -1 && WIFSIGNALED(status))
    receiver_temps_remove_left();
  return code;
}

void receiver_gone(int fd) {
  if (receiver_pid == -1 || (fd != receiver_redo_fd && fd != receiver_error_fd))
    return;
  int code = reap_receiver(receiver_pid);
  receiver_pid = -1;
  exit_cleanup(code != EXIT_OK ? code : EXIT_STREAM_IO);
}

bool ends_with_slash(std::string_view name) {
  return !name.empty() && name.back() == '/';
}

// The name to look up: "f/" fails with ENOTDIR when f is a file, and the
// file must be found to be reported.  "/" stays itself.
std::string without_trailing_slashes(std::string_view name) {
  size_t end = name.find_last_not_of('/');
  return std::string(end == std::string_view::npos ? name.substr(0, 1)
                                                   : name.substr(0, end + 1));
}

}  // namespace

std::optional<std::string> get_local_name(file_list* flist, const char* name) {
  int count = flist_count(flist);
  if (opt.verbose > 2) {
    rprintf(KIND_INFO, "get_local_name count=%d %s\n", count,
            name ? name : "<NULL>");
  }
  if (!name)
    return std::nullopt;
  // A trailing "/" can only name a directory, so a single file is received
  // into it rather than written under a name no file can have.
  const bool names_dir = ends_with_slash(name);
  struct stat st;
  if (do_stat(without_trailing_slashes(name).c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      if (!push_dir(name, nullptr)) {
        fatal(EXIT_SELECTION, "push_dir %s : %s (1)\n", name, strerror(errno));
      }
      return std::nullopt;
    }
    if (count > 1) {
      rprintf(KIND_ERROR,
              "ERROR: destination must be a directory when copying more than "
              "1 file\n");
      exit_cleanup(EXIT_SELECTION);
    }
    if (names_dir)
      fatal(EXIT_SELECTION, "destination %s is not a directory\n", name);
    return std::string(name);
  }
  if (count <= 1 && !names_dir)
    return std::string(name);
  // Not a directory a daemon module's rules refuse.
  const bool refused = module_excluded(name, true);
  if (refused)
    errno = EPERM;
  if (refused || do_mkdir(name, 0777 & ~run.orig_umask) != 0) {
    fatal(EXIT_FILE_IO, "mkdir %s : %s (1)\n", name, strerror(errno));
  }
  if (opt.verbose > 0)
    rprintf(KIND_INFO, "created directory %s\n", name);
  if (opt.dry_run) {
    // A dry run did not create it: preview against an empty destination.
    run.dest_missing = true;
    return std::nullopt;
  }
  if (!push_dir(name, nullptr)) {
    fatal(EXIT_SELECTION, "push_dir %s : %s (2)\n", name, strerror(errno));
  }
  return std::nullopt;
}

int do_recv(int f_in, int f_out, file_list* flist, const char* local_name) {
  if (!local_name) confine_to_destination();
  // In the destination now, where a daemon module's rules can place the
  // names; before the hard-link groups, the deletion pass and the fork.
  drop_module_excluded(flist, local_name);
  // Statuses noted while the list arrived hold for names beneath this root.
  if (local_name)
    dest_status_free();
  else
    dest_status_confirm(beneath_root());
  if (opt.preserve_hard_links)
    init_hard_links(flist);
  if (!opt.delete_after && opt.recurse && opt.delete_mode && !local_name &&
      flist_count(flist) > 0) {
    delete_files(flist);
  }
  unique_fd redo[2];
  unique_fd errpipe[2];  // none in the earlier release
  if (channel_pair(redo) < 0) {
    rprintf(KIND_ERROR, "pipe failed in do_recv\n");
    exit_cleanup(EXIT_SOCKET_IO);
  }
  if constexpr (!profile.earlier_release) {
    if (fd_pair(errpipe) < 0) {
      rprintf(KIND_ERROR, "error pipe failed in do_recv\n");
      exit_cleanup(EXIT_SOCKET_IO);
    }
  }
  // Shared by both processes: the generator records there what it asks
  // for, the receiver checks the sender's answers against it.
  sent_headers_open(flist_count(flist));
  receiver_temps_open();
  io_flush();
  pid_t pid = do_fork();
  if (pid < 0) {
    rprintf(KIND_ERROR, "fork: %s\n", strerror(errno));
    exit_cleanup(EXIT_CHILD);
  }
  if (pid == 0) {
    redo[0].reset();
    errpipe[0].reset();
    run_receiver(f_in, f_out, flist, local_name, std::move(redo[1]),
                 errpipe[1].release());
  }

  redo[1].reset();
  errpipe[1].reset();
  io_close_input(f_in);
  if (f_in != f_out)
    close(f_in);
  io_start_buffering(f_out);
  // The error pipe stays open until the process ends: the stream layer
  // watches it and forwards what arrives whenever it waits.
  receiver_error_fd = errpipe[0].release();
  if (receiver_error_fd >= 0)
    io_set_error_fd(receiver_error_fd);

  receiver_pid = pid;
  receiver_redo_fd = redo[0].get();
  io_set_eof_hook(receiver_gone);
  generate_files(f_out, flist, local_name, redo[0].get());

  if constexpr (!profile.earlier_release) {
    (void)read_int(redo[0].get());
    redo[0].reset();
    receiver_pid = -1;  // waited for below
    if (protocol_at_least(final_marker_protocol))
      write_final_marker(f_out);
    io_flush();
    kill(pid, SIGUSR2);
  } else {
    // No last word comes: the pipe stays open until the process ends, so
    // that its number, which receiver_gone watches, is never reused.
    (void)redo[0].release();
    io_flush();
  }
  return reap_receiver(pid);
}

}  // namespace dovex
