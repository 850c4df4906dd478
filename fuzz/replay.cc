// Runs every input of a fuzz target's corpus through the target's entry
// point, each in a child of its own, so that an input that ever found a
// fault keeps being checked in the ordinary (sanitizer) build.
//
// An input passes when its child ends normally: with 0, or with an exit
// code of an orderly refusal.  A signal (an abort included), a sanitizer
// report (exit code 86) or a hang past the time limit fails it.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" const char* __asan_default_options() { return "exitcode=86"; }
extern "C" const char* __ubsan_default_options() {
  return "exitcode=86:print_stacktrace=1";
}

namespace {

constexpr int sanitizer_exit_code = 86;
constexpr unsigned seconds_per_input = 20;

std::vector<std::string> corpus_files(const std::string& dir) {
  std::vector<std::string> files;
  DIR* d = opendir(dir.c_str());
  if (!d)
    return files;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.')
      files.push_back(dir + "/" + e->d_name);
  }
  closedir(d);
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<uint8_t> contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The child's status as a verdict: empty when the input passed.
std::string fault_of(int status) {
  if (WIFSIGNALED(status))
    return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) == sanitizer_exit_code)
    return "sanitizer report";
  return "";
}

// Waits for the child, killing it once it has run for the time limit.
std::string wait_for(pid_t pid) {
  constexpr useconds_t poll_interval = 10000;
  constexpr unsigned polls = seconds_per_input * 1000000 / poll_interval;
  int status = 0;
  for (unsigned i = 0; i < polls; ++i) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid)
      return fault_of(status);
    if (done < 0)
      return "lost the child";
    usleep(poll_interval);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return "hang: still running after " + std::to_string(seconds_per_input) +
         " s";
}

std::string replay(const std::string& path) {
  std::vector<uint8_t> input = contents(path);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0)
    return "cannot fork";
  if (pid == 0) {
    LLVMFuzzerTestOneInput(input.data(), input.size());
    _exit(0);
  }
  return wait_for(pid);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  std::vector<std::string> files = corpus_files(argv[1]);
  if (files.empty()) {
    std::fprintf(stderr, "%s: no inputs in %s\n", argv[0], argv[1]);
    return 1;
  }
  int faults = 0;
  for (const std::string& path : files) {
    std::string fault = replay(path);
    if (!fault.empty()) {
      std::fprintf(stderr, "FAULT %s: %s\n", path.c_str(), fault.c_str());
      ++faults;
    }
  }
  std::printf("%zu inputs, %d faults\n", files.size(), faults);
  return faults ? 1 : 0;
}
