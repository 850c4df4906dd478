// Hard links among the received files (-H).
//
// The sender gives every regular file a (link_dev, link_inode) pair that is
// equal exactly for files that are links of one another.  The receiving
// side transfers only the first member of each such group (in name order)
// and links the others to it once every file is in:
//
//   init_hard_links(flist);        // before the generator and receiver fork
//   if (check_hard_link(entry))    // generator: a later member, skip it
//     ...
//   do_hard_links(flist);          // receiver, after the last file
#pragma once

namespace dovex {

struct file_entry;
struct file_list;

// Keeps a copy of the received, cleaned list grouped by link identity.  A
// list of fewer than two slots keeps nothing (every query then answers
// false).  Calling it again replaces the earlier copy.
void init_hard_links(const file_list* flist);

// True when `entry` is a regular file of a link group and not its first
// member: the file is made by do_hard_links, not transferred.
bool check_hard_link(const file_entry* entry);

// Links every later member of a group to the member before it (after a
// member that could not be made, to the last one in place).  A missing
// first member makes nothing, silently: its own failure was reported, or a
// dry run or --existing left it out.  A name already linked to the group's
// file is left alone; anything else under the name is replaced.  A link
// that cannot be made is reported as an error and sets run.io_error.
void do_hard_links(const file_list* flist);

}  // namespace dovex
