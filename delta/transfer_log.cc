#include "delta/transfer_log.h"

#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "filelist/flist.h"
#include "io/log.h"
#include "util/limits.h"
#include "util/options.h"
#include "util/path.h"
#include "util/run_state.h"
#include "util/strings.h"

namespace dovex {

void log_transfer(const file_entry*, const char* name) {
  if (!opt.verbose)
    return;
  // A name may come from the peer: never let it drive the terminal.
  std::string line = std::string(name) + "\n";
  rwrite_from_peer(KIND_INFO, line.data(), line.size());
}

}  // namespace dovex

// The per-file transfer log.
namespace dovex {
namespace {

// What a daemon connection knows about its client and module.
struct peer_values {
  std::string host;
  std::string addr;
  std::string user;
  std::string module;
  std::string path;
};

peer_values peer;
bool module_transfer_logging = false;
std::string module_log_format;

// The line is emitted with its newline as one message, so the text before
// the newline gets one character less than a message.
constexpr size_t max_log_line = max_message - 1;

std::string decimal(int64_t v) {
  return std::to_string(v);
}

// %f: the base directory, "/" and the name, cleaned; never absolute, so the
// line names the file as the transfer sees it.
std::string log_name(const file_entry* file, std::string_view basedir) {
  std::string name(basedir);
  name += '/';
  name += f_name(file);
  clean_fname(name);
  if (name.starts_with('/'))
    name.erase(0, 1);
  return name;
}

// The text that replaces `%letter`, or nothing when the escape stays as
// written.
std::optional<std::string> replacement(char letter, const char* op,
                                       const file_entry* file,
                                       const transfer_stats& snapshot,
                                       std::string_view basedir) {
  const transfer_stats& now = run.stats;
  int64_t written = now.total_written - snapshot.total_written;
  int64_t read = now.total_read - snapshot.total_read;
  switch (letter) {
  case 'h':
    return run.am_daemon ? std::optional(peer.host) : std::nullopt;
  case 'a':
    return run.am_daemon ? std::optional(peer.addr) : std::nullopt;
  case 'u':
    return run.am_daemon ? std::optional(peer.user) : std::nullopt;
  case 'm':
    return run.am_daemon ? peer.module : std::string();
  case 'P':
    return run.am_daemon ? peer.path : std::string();
  case 'l':
    return decimal(file->length);
  case 'p':
    return std::to_string(getpid());
  case 'o':
    return std::string(op);
  case 'f':
    return log_name(file, basedir);
  case 't':
    return std::string(timestring(time(nullptr)));
  case 'b':
    return decimal(run.am_sender ? written : read);
  case 'c':
    return decimal(run.am_sender ? read : written);
  default:
    return std::nullopt;
  }
}

void log_file(const char* op, const file_entry* file,
              const transfer_stats* snapshot, std::string_view basedir) {
  if (module_transfer_logging) {
    log_formatted(KIND_LOG, module_log_format.c_str(), op, file, snapshot,
                  basedir);
  } else if (opt.log_format && !run.am_server) {
    log_formatted(KIND_INFO, opt.log_format->c_str(), op, file, snapshot,
                  basedir);
  }
}

}  // namespace

std::string log_expand(const char* format, const char* op,
                       const file_entry* file, const transfer_stats* snapshot,
                       std::string_view basedir) {
  std::string_view fmt(format);
  if (fmt.size() > max_message)
    fmt = fmt.substr(0, max_message);
  const transfer_stats& since = snapshot ? *snapshot : run.stats;
  std::string line;
  // Inserted text is never scanned again, and once the line is past its
  // limit nothing more of it can be shown.
  size_t i = 0;
  while (i < fmt.size() && line.size() <= max_log_line) {
    if (fmt[i] != '%' || i + 1 == fmt.size()) {
      line += fmt[i++];
      continue;
    }
    std::optional<std::string> text =
        replacement(fmt[i + 1], op, file, since, basedir);
    if (!text) {
      line += fmt[i++];
      continue;
    }
    line += *text;
    i += 2;
  }
  // A long name must not end the transfer: the line is cut instead.
  if (line.size() > max_log_line)
    line.resize(max_log_line);
  return line;
}

void log_formatted(log_kind kind, const char* format, const char* op,
                   const file_entry* file, const transfer_stats* snapshot,
                   std::string_view basedir) {
  std::string line = log_expand(format, op, file, snapshot, basedir);
  line += '\n';
  // A receiving process has the names from its peer's file list.
  if (run.am_sender) {
    rwrite(kind, line.data(), line.size());
  } else {
    rwrite_from_peer(kind, line.data(), line.size());
  }
}

void log_send(const file_entry* file, const transfer_stats* snapshot,
              std::string_view basedir) {
  log_file("send", file, snapshot, basedir);
}

void log_recv(const file_entry* file, const transfer_stats* snapshot) {
  log_file("recv", file, snapshot, {});
}

void log_set_peer(std::string host, std::string addr, std::string user,
                  std::string module, std::string path) {
  peer = {std::move(host), std::move(addr), std::move(user), std::move(module),
          std::move(path)};
}

void log_set_transfer_logging(bool on, std::string format) {
  module_transfer_logging = on;
  module_log_format = std::move(format);
}

}  // namespace dovex
