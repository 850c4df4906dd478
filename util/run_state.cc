#include "util/run_state.h"

#include <algorithm>

#include "profile.h"

namespace dovex {

run_state run;

bool protocol_at_least(int version) {
  return std::min(run.remote_version, profile.protocol_version) >= version;
}

}  // namespace dovex
