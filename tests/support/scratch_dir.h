// A fresh temporary directory that a test works in: made and entered on
// construction; on destruction the previous working directory is entered
// again and the directory removed with everything in it.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace dovex {

class scratch_dir {
 public:
  // `name` becomes part of the directory's name, for whoever finds one
  // left behind.
  explicit scratch_dir(const std::string& name) {
    std::string templ = "/tmp/dovex-" + name + ".XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
      return;
    path_ = templ;
    old_cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    entered_ = old_cwd_ >= 0 && chdir(path_.c_str()) == 0;
  }
  ~scratch_dir() {
    if (old_cwd_ >= 0) {
      (void)fchdir(old_cwd_);
      close(old_cwd_);
    }
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  // True when the directory exists and is the working directory.
  [[nodiscard]] bool entered() const { return entered_; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
  int old_cwd_ = -1;
  bool entered_ = false;
};

}  // namespace dovex
