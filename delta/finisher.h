// Puts received files in place on a thread of its own.
//
// Once a file's copy has verified, what is left is system calls on the
// file system: its mode and time through the descriptor, its status, the
// close and the rename over the final name.  On a file system that makes
// creating and renaming expensive these take most of a small file's time;
// a thread doing them lets the receiver read the next file's data
// meanwhile.  The thread only makes system calls (no messages, no
// process-wide state besides errno; names resolve beneath the destination
// root through directories it opens itself); every outcome is settled on the
// receiver's thread, in the order the files were handed over, by the
// function given to the finisher: reporting, the rename's fallbacks, owner
// and group.
//
// Order guarantees: finisher_drain() returns once every file handed over is
// settled; the receiver drains before anything that looks at the
// destination as a whole (deletion, hard links, directory times) and
// before it reports its end, and the exit path drains too, so a verified
// copy is never left behind under its temporary name.
#pragma once

#include <sys/stat.h>

#include <string>

namespace dovex {

struct file_entry;

// One received, verified file on its way to its name.
struct finished_file {
  int fd = -1;        // the temporary file, still open; closed on the way
  std::string tmp;    // its name
  std::string fname;  // the final name
  file_entry* file = nullptr;
  // The outcome.
  bool have_st = false;  // st holds the copy's status under its final name
  struct stat st {};
  int close_errno = 0;   // a failed close (a delayed write error)
  bool renamed = false;  // in place under fname
};

// Gives the temporary file its final mode and time through its descriptor
// before the rename, so the name never needs a change of attributes by
// path afterwards (set_perms then finds them in place).
void set_attributes_early(int fd, const file_entry* file);

// Everything but the rename: attributes through the descriptor, the status,
// the close.  Safe on any thread.
void close_verified_copy(finished_file& f);

// Called on the receiver's thread for each file, in order.
using settle_function = void (*)(finished_file&);

// True when files of this run may go to the thread: a core to spare, no
// backups, not a dry run.
[[nodiscard]] bool finisher_usable();

// Hands `f` over, settling the files already done first; waits only while
// the queue is full.  Starts the thread on first use.
void finisher_submit(finished_file f, settle_function settle);

// Waits until every file handed over is done, settles them and ends the
// thread.  From the exit path while a file is being settled, it only waits.
void finisher_drain();

}  // namespace dovex
