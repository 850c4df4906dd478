// Puts the process-wide state of every layer back to what a fresh process
// has, with the start-up hooks the program installs in main(): messages
// routed by role, and the exit path's flush, child stopping and daemon log
// line.  Every test fixture that touches process-wide state calls it in
// SetUp (and in TearDown when what it leaves behind could leak).
#pragma once

#include "checksum/checksum.h"
#include "daemon/loadparm.h"
#include "daemon/socket.h"
#include "delta/backup.h"
#include "delta/deletion.h"
#include "delta/dest_status.h"
#include "delta/fileio.h"
#include "delta/hlink.h"
#include "delta/match.h"
#include "delta/partial_file.h"
#include "delta/token.h"
#include "delta/transfer_log.h"
#include "filelist/exclude.h"
#include "filelist/flist.h"
#include "filelist/uidlist.h"
#include "io/io.h"
#include "io/log.h"
#include "roles/exit_hooks.h"
#include "roles/options.h"
#include "roles/process.h"
#include "util/beneath.h"
#include "util/exit.h"
#include "util/options.h"
#include "util/path.h"
#include "util/progress.h"
#include "util/run_state.h"
#include "util/signals.h"
#include "util/syscall.h"

namespace dovex {

inline void reset_process_state() {
  // util
  opt = options{};
  run = run_state{};
  exit_reset_for_tests();
  signals_reset_for_tests();
  beneath_set_root(-1);
  beneath_refuse_links(false);
  beneath_follow_old_links(0);
  path_reset_for_tests();
  progress_reset_for_tests();
  syscall_reset_for_tests();
  // checksum
  checksum_reset_for_tests();
  // io
  io_reset_for_tests();
  log_reset_for_tests();
  install_message_routing();
  // filelist
  exclude_reset_for_tests();
  flist_entry_reset_for_tests();
  flist_send_reset_for_tests();
  uidlist_reset_for_tests();
  // delta
  token_reset_for_tests();
  compression_level = -1;
  dest_status_end();
  dest_status_free();
  fileio_reset_for_tests();
  match_reset_for_tests();
  init_hard_links(nullptr);
  backup_reset_for_tests();
  deletion_reset_for_tests();
  cleanup_disable();
  log_set_peer("", "", "", "", "");
  log_set_transfer_logging(false, "");
  // roles
  process_reset_for_tests();
  set_refused_options("");
  install_exit_hooks();
  // daemon
  loadparm_reset_for_tests();
  socket_reset_for_tests();
}

}  // namespace dovex
