#include "util/options.h"

namespace dovex {

options opt;

}  // namespace dovex
