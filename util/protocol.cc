/*
 * Gates wire features by version; a still unknown peer (0) passes no positive threshold.
 */
#include "util/protocol.h"

#include <algorithm>

#include "profile.h"
#include "util/run_state.h"

namespace dovex {

bool protocol_at_least(int version) {
  return std::min(run.remote_version, profile.protocol_version) >= version;
}

}  // namespace dovex
