// The sender: answers each request with the token stream of the file.
#pragma once

namespace dovex {

struct file_list;

void send_files(file_list* flist, int f_out, int f_in);

}  // namespace dovex
