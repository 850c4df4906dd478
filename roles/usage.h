// The help text and the version line.  Both only print; the caller decides
// the exit (0 after --help and --version, a usage error otherwise).
#pragma once

#include "util/message.h"

namespace dovex {

// Prints the help text as messages of `kind`: KIND_INFO when asked for,
// KIND_ERROR after a usage error.  The defaults it shows (-b, -B) are the
// built-in ones, not the values given on the command line.
void usage(log_kind kind);

// Prints "dovex version V  protocol version P" and a blank line as
// KIND_INFO.
void print_version();

}  // namespace dovex
