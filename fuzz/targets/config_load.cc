// The daemon's configuration file: the input is the file, loaded as a
// connection loads it and as the listening daemon does, and then every
// module's settings are read.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "daemon/loadparm.h"
#include "fuzz/fuzz_entry.h"

namespace {

void no_options(const uint8_t*&, size_t&) {}

// The file the input is written to, one per process.
const std::string& config_path() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/dovex-fuzz-config-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
      std::abort();
    close(fd);
    return std::string(tmpl);
  }();
  return path;
}

void write_config(const uint8_t* bytes, size_t size) {
  int fd = open(config_path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0 || write(fd, bytes, size) != static_cast<ssize_t>(size))
    std::abort();
  close(fd);
}

// Sums what the settings say, so that every accessor is called.
size_t read_settings(int i) {
  using namespace dovex;
  size_t seen = 0;
  for (const char* s :
       {lp_name(i), lp_comment(i), lp_path(i), lp_lock_file(i), lp_uid(i),
        lp_gid(i), lp_hosts_allow(i), lp_hosts_deny(i), lp_auth_users(i),
        lp_secrets_file(i), lp_exclude(i), lp_exclude_from(i), lp_include(i),
        lp_include_from(i), lp_log_format(i), lp_refuse_options(i),
        lp_dont_compress(i)}) {
    seen += std::string(s).size();
  }
  seen += static_cast<size_t>(lp_read_only(i) + lp_list(i) + lp_use_chroot(i) +
                              lp_transfer_logging(i) + lp_ignore_errors(i) +
                              lp_strict_modes(i));
  seen += static_cast<size_t>(lp_timeout(i)) + static_cast<size_t>(lp_max_connections(i));
  if (lp_number(lp_name(i)) < 0 && i >= 0 && i < lp_numservices())
    std::abort();  // a module must be found by its own name
  return seen;
}

size_t read_globals() {
  using namespace dovex;
  return std::string(lp_motd_file()).size() + std::string(lp_log_file()).size() +
         std::string(lp_pid_file()).size() +
         std::string(lp_socket_options()).size() +
         static_cast<size_t>(lp_syslog_facility());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dovex;
  write_config(data, size);
  fuzz::run_input(data, size, no_options, [](int) {
    static_cast<void>(lp_load(config_path().c_str(), true));
    static_cast<void>(read_globals());
    loadparm_reset_for_tests();
    static_cast<void>(lp_load(config_path().c_str(), false));
    size_t seen = read_globals();
    for (int i = -1; i <= lp_numservices(); ++i)
      seen += read_settings(i);
    static_cast<void>(seen);
  });
  return 0;
}
