// The daemon's configuration file reader: syntax only.
//
// It splits the file into section headers ("[name]") and parameter lines
// ("name = value"), drops comments and blank lines, joins lines continued
// with a backslash, folds white space, and hands every section name and
// every name/value pair, in file order, to two callbacks.  What the
// settings mean is for daemon/loadparm.h.  Every complaint is an error
// message through rprintf.
#pragma once

namespace dovex {

// Called with a section's name, leading and trailing white space removed
// and inner runs folded to one space.  False stops the read with failure.
using section_fn = bool (*)(const char* name);
// Called with a parameter's name (white space folded as for sections) and
// its value (leading and trailing white space removed, inner white space
// kept).  Both strings are valid only during the call.  False stops the
// read with failure.
using parameter_fn = bool (*)(const char* name, const char* value);

// True when the whole file was read.  sfunc may be nullptr: reading stops,
// successfully, at the first "[" that begins a line.  Callbacks already
// made before a failure stay made.  The file is closed before returning.
bool pm_process(const char* file_name, section_fn sfunc, parameter_fn pfunc);

}  // namespace dovex
