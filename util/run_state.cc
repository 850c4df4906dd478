#include "util/run_state.h"

namespace dovex {

run_state run;

}  // namespace dovex
