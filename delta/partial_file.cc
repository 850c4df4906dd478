#include "delta/partial_file.h"

#include <unistd.h>

#include <string>

#include "delta/fileio.h"
#include "delta/finisher.h"
#include "delta/receiver.h"
#include "util/exit.h"
#include "util/options.h"
#include "util/syscall.h"

namespace dovex {
namespace {

struct partial_registration {
  std::string fname;      // temporary file, empty when none
  std::string new_fname;  // its final name
  file_entry* file = nullptr;
  file_map* buf = nullptr;
  int fd1 = -1;
  int fd2 = -1;
  bool got_literal = false;
};

partial_registration reg;

// Runs before the exit path's flush, so that what finish_transfer and the
// finisher's settling report still reaches the peer.
void finish_or_remove(int, const char*, int) {
  // Verified copies handed to the finisher go in place first.
  finisher_drain();
  if (reg.got_literal && !reg.fname.empty() && opt.keep_partial) {
    std::string tmp = std::move(reg.fname);
    reg.fname.clear();
    if (reg.fd1 != -1)
      close(reg.fd1);
    if (reg.fd2 != -1) {
      keep_written_output(reg.fd2);
      close(reg.fd2);
    }
    finish_transfer(reg.new_fname.c_str(), tmp.c_str(), reg.file, reg.buf);
  }
  if (!reg.fname.empty())
    (void)do_unlink(reg.fname.c_str());
}

}  // namespace

void cleanup_set(const char* tmp_name, const char* final_name, file_entry* file,
                 file_map* map, int fd1, int fd2) {
  set_exit_hook(exit_stage::received_file, finish_or_remove);
  reg.fname = tmp_name ? tmp_name : "";
  reg.new_fname = final_name ? final_name : "";
  reg.file = file;
  reg.buf = map;
  reg.fd1 = fd1;
  reg.fd2 = fd2;
}

void cleanup_disable() {
  reg.fname.clear();
  reg.got_literal = false;
}

void cleanup_set_got_literal() {
  reg.got_literal = true;
}

}  // namespace dovex
