// The protocol-version handshake and the checksum seed.
#pragma once

namespace dovex {

// Exchanges protocol versions (unless a daemon greeting already did), refuses
// peers outside the accepted range (exit 2) and exchanges the checksum seed.
// The server reads the client's version first; the client's part is
// setup_protocol_offer followed by setup_protocol_answer.
void setup_protocol(int f_out, int f_in);

// The client's opening: its version, unless a daemon greeting already
// settled the protocol.  Nothing waits for the far side, so the client may
// work on until it reads the answer.
void setup_protocol_offer(int f_out);

// The rest of the client's handshake: the far side's version (when it was
// offered ours), the range check and the checksum seed.
void setup_protocol_answer(int f_in);

}  // namespace dovex
