// The file list as the receiving side reads it, uid/gid name lists and
// error flag included.  The first input byte chooses the options that shape
// the wire form of an entry; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "filelist/flist.h"
#include "fuzz/fuzz_entry.h"
#include "profile.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex::fuzz {
namespace {

enum option_bit : uint8_t {
  HARD_LINKS = 1 << 0,  // -H
  LINKS = 1 << 1,       // -l
  DEVICES = 1 << 2,     // -D
  OWNER = 1 << 3,       // -o
  GROUP = 1 << 4,       // -g
  CHECKSUM = 1 << 5,    // -c
  RELATIVE = 1 << 6,    // -R
  OLDEST_PEER = 1 << 7, // the oldest protocol this build accepts
};

void take_options(const uint8_t*& bytes, size_t& size) {
  uint8_t bits = size ? bytes[0] : 0;
  if (size) {
    ++bytes;
    --size;
  }
  opt.preserve_hard_links = bits & HARD_LINKS;
  opt.preserve_links = bits & LINKS;
  opt.preserve_devices = bits & DEVICES;
  opt.preserve_uid = bits & OWNER;
  opt.preserve_gid = bits & GROUP;
  opt.always_checksum = bits & CHECKSUM;
  opt.relative_paths = bits & RELATIVE;
  run.remote_version = (bits & OLDEST_PEER) ? profile.min_remote_version
                                            : profile.protocol_version;
}

// Every live entry must be found again by the search the deletion pass
// uses, also with -R, where stripped roots can leave the slots out of
// name order.
void look_up_every_entry(const file_list& list) {
  for (const file_entry* f : list.files) {
    if (f->basename && flist_find(&list, f) < 0)
      std::abort();
  }
}

}  // namespace
}  // namespace dovex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dovex;
  fuzz::run_input(data, size, fuzz::take_options, [](int fd) {
    std::unique_ptr<file_list> list = recv_file_list(fd);
    fuzz::look_up_every_entry(*list);
  });
  return 0;
}
