#include "delta/receiver.h"

#include "util/exit.h"

namespace dovex {

void recv_files(int, file_list*, const char*, int) {
  not_built("the receiver");
}

void finish_transfer(const char*, const char*, file_entry*, file_map*) {
  not_built("keeping partial files");
}

}  // namespace dovex
