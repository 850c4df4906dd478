#include "delta/generator.h"

#include "util/exit.h"

namespace dovex {

void generate_files(int, file_list*, const char*, int) {
  not_built("the generator");
}

}  // namespace dovex
