// The argument vector a client hands to the server it starts, built from the
// client's settings.
#pragma once

#include <string>
#include <vector>

namespace dovex {

// Appends the server's arguments for the settings in `opt` and the role in
// `run`: "--server", "--sender" when the client receives, the
// single-letter option cluster when any letter applies, then the long
// options in a fixed order.  Options that act only on the receiving side are
// passed only by a sending client.  The caller appends "." and the paths.
void server_options(std::vector<std::string>& args);

}  // namespace dovex
