/*
 * Hands any request to group hard links straight to not_built.
 */
#include "filelist/hlink.h"

#include "util/exit.h"

namespace dovex {

void init_hard_links(file_list*) { not_built("preserving hard links"); }

}  // namespace dovex
