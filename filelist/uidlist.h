// Owner and group names: the sending side collects the uids and gids of
// the entries it sends and, after the list, sends the name of each (so the
// receiver can map them by name); the receiving side reads those lists and
// rewrites the uids and gids of the received entries to its own numbers.
#pragma once

#include <cstdint>

namespace dovex {

struct file_list;

// Notes the owner / group of an entry being sent (no-op unless the name
// lists will be sent: -o / -g without --numeric-ids).
void add_uid(uint32_t uid);
void add_gid(uint32_t gid);
// Writes the uid list and then the gid list (each as far as it applies).
void send_uid_list(int f);
// Reads the lists sent by send_uid_list and maps the owners and groups of
// `list`'s entries to local numbers.
// A list with more names than `list` has slots is a protocol error (exit 2).
// For a non-root receiver a group without a local name gets
// FS_GID_UNCHANGED.
void recv_uid_list(int f, file_list* list);

// Forgets both lists and the lookup caches (tests only).
void uidlist_reset_for_tests();

}  // namespace dovex
