// The receiver's temporary files, kept where the generator can find them.
//
// A receiver that ends through its exit path removes its own temporary
// files (or keeps the --partial one in place).  One killed outright
// cannot, and nothing else knows the random names, so the receiver notes
// each file it creates in a small ring shared with the generator (an
// anonymous shared mapping made before the fork), and the generator,
// finding its receiver killed by a signal, removes the ones still there.
//
// The ring holds the most recent creations; far more than can be waiting
// at once (the file in progress and those queued to be put in place), so
// every file still under its temporary name is in it.  A noted name is
// removed only while it names a regular file with the device and inode
// of the one created: a copy already renamed into place has moved away
// with its inode, and another file under the same random name is left
// alone.
#pragma once

#include <string>

namespace dovex {

// Makes the ring (empty), replacing any earlier one.  Call before the
// fork into generator and receiver.
void receiver_temps_open();

// Receiver: notes the temporary file `name`, just created as `fd`.
// Nothing without a ring.
void receiver_temp_note(const std::string& name, int fd);

// Generator, after its receiver was killed by a signal: removes every
// noted file still under its temporary name.
void receiver_temps_remove_left();

// Releases the ring.
void receiver_temps_close();

}  // namespace dovex
