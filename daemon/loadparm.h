// The daemon's settings: the parameter table, the global settings, one
// settings record per module and the module defaults, filled from the
// configuration file (daemon/params.h reads its syntax).
//
//   if (!lp_load(opt.config_file.c_str(), false)) ... exit 1
//   int i = lp_number(requested);         // -1: no such module
//   const char* path = lp_path(i);
//
// Modules are addressed by their index in file order.  Every accessor
// answers for any index: an index outside 0..lp_numservices()-1 (-1 in a
// process that serves no module) reads the module defaults.  String
// accessors never return nullptr: an absent setting reads as "".  The
// strings stay valid until the setting changes or the next reset.
#pragma once

namespace dovex {

// Reads `file_name`; true when the whole file was read.  Global settings
// start afresh at every load; modules and module defaults are kept, so a
// second load merges into them.  only_globals: the listening daemon's
// load.  It applies the parameters above the first section and the global
// parameters inside sections named "global", and skips module sections
// entirely (no module is created, none of their parameters applied).  The
// module defaults are left as the lines above the first section set them,
// so that a connection's full load over these settings gives what a fresh
// process's would.
bool lp_load(const char* file_name, bool only_globals);

// The number of modules.
int lp_numservices();
// The index of the module named `name`, ignoring case but not white space,
// the last such module when several match; -1 when none.
int lp_number(const char* name);

// Global settings.
const char* lp_motd_file();
const char* lp_log_file();
const char* lp_pid_file();
const char* lp_socket_options();
int lp_syslog_facility();

// Module settings of module `i`.
const char* lp_name(int i);
const char* lp_comment(int i);
const char* lp_path(int i);
const char* lp_lock_file(int i);
const char* lp_uid(int i);
const char* lp_gid(int i);
const char* lp_hosts_allow(int i);
const char* lp_hosts_deny(int i);
const char* lp_auth_users(int i);
const char* lp_secrets_file(int i);
const char* lp_exclude(int i);
const char* lp_exclude_from(int i);
const char* lp_include(int i);
const char* lp_include_from(int i);
const char* lp_log_format(int i);
const char* lp_refuse_options(int i);
const char* lp_dont_compress(int i);
bool lp_read_only(int i);
bool lp_list(int i);
bool lp_use_chroot(int i);
bool lp_transfer_logging(int i);
bool lp_ignore_errors(int i);
bool lp_strict_modes(int i);
int lp_timeout(int i);
int lp_max_connections(int i);

// Compares two names ignoring case and all white space: 0 when they are
// equal so.  nullptr sorts before any string; the same pointer twice is
// equal.  Parameter labels, boolean words and section names compare so.
int strwicmp(const char* a, const char* b);

// Forgets modules, module defaults and global settings (tests only).
void loadparm_reset_for_tests();

}  // namespace dovex
