#include "delta/sender.h"

#include "util/exit.h"

namespace dovex {

void send_files(file_list*, int, int) { not_built("the sender"); }

}  // namespace dovex
