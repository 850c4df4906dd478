// The protocol-version handshake and the checksum seed.
#pragma once

namespace dovex {

// Exchanges protocol versions (unless a daemon greeting already did), refuses
// peers outside the accepted range (exit 2) and exchanges the checksum seed.
void setup_protocol(int f_out, int f_in);

}  // namespace dovex
