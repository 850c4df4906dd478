// NEEDSWORK: temporary stand-ins until the list's builder and reader land.
// Each fails loudly; remove a stand-in when its real definition exists.
#include "filelist/flist.h"
#include "util/exit.h"

namespace dovex {

file_list* send_file_list(int, std::vector<std::string>&) {
  not_built("sending the file list");
}
file_list* recv_file_list(int) { not_built("receiving the file list"); }

}  // namespace dovex
