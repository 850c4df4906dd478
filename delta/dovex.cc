/*
 * Routes the deletion pass to not_built() with "--delete", leaving the list unread.
 */
#include "delta/dovex.h"

#include "util/exit.h"

namespace dovex {

void delete_files(file_list*) { not_built("--delete"); }

}  // namespace dovex
