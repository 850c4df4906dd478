#include "util/path.h"

#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "profile.h"
#include "util/run_state.h"
#include "util/syscall.h"

namespace dovex {

namespace {

// The current directory as push_dir/pop_dir track it.  It may be longer than
// max_path: the stack itself goes back through descriptors, so the name is
// only ever shown, never used to change directory.
std::string tracked_dir;
bool tracked_dir_known = false;

void record_start_dir() {
  if (tracked_dir_known)
    return;
  // getcwd with a null buffer allocates as much as the name needs.
  if (char* cwd = getcwd(nullptr, 0)) {
    tracked_dir = cwd;
    free(cwd);
  }
  tracked_dir_known = true;
}

bool is_dot(std::string_view s, size_t i) {
  return s[i] == '.' && (i + 1 == s.size() || s[i + 1] == '/');
}

bool is_dot_dot(std::string_view s, size_t i) {
  return s[i] == '.' && i + 1 < s.size() && s[i + 1] == '.' &&
         (i + 2 == s.size() || s[i + 2] == '/');
}

// A match of a module's argument that a module without chroot must not
// pass on: one with a "." or ".." component (".*" matches both, so ".*/*"
// would list the directory above the module), or one that sanitize_path
// would rewrite.
bool leaves_module(std::string_view match) {
  for (size_t i = 0; i < match.size(); ++i) {
    if ((i == 0 || match[i - 1] == '/') &&
        (is_dot(match, i) || is_dot_dot(match, i)))
      return true;
  }
  std::string clean(match);
  sanitize_path(clean, nullptr);
  return clean != match;
}

bool replace_first(std::string& s, std::string_view what,
                   std::string_view with) {
  size_t pos = s.find(what);
  if (pos == std::string::npos)
    return false;
  s.replace(pos, what.size(), with);
  return true;
}

}  // namespace

void clean_fname(std::string& name) {
  bool modified = true;
  while (modified) {
    modified = false;
    if (replace_first(name, "/./", "/"))
      modified = true;
    if (replace_first(name, "//", "/"))
      modified = true;
    if (name.starts_with("./")) {
      name.erase(0, 2);
      modified = true;
    }
    if (name.size() > 1 && name.back() == '/') {
      name.pop_back();
      modified = true;
    }
  }
}

void sanitize_path(std::string& name, const char* reldir) {
  // How many ".." may stand at the front: one per component of reldir.
  int depth = 0;
  if (reldir) {
    depth = 1;
    for (const char* p = reldir; *p; ++p) {
      if (*p == '/')
        ++depth;
    }
  }

  // The name is rewritten in place: `out` never passes `in`, because every
  // step copies or drops input.  Output before `start` consists of allowed
  // ".." components and is never removed again.
  const size_t len = name.size();
  size_t in = 0;
  size_t out = 0;
  size_t start = 0;
  bool last_allowed_dot_dot = false;
  auto skip_slashes = [&] {
    while (in < len && name[in] == '/')
      ++in;
  };

  skip_slashes();
  while (in < len) {
    if (is_dot(name, in)) {
      ++in;
      skip_slashes();
      continue;
    }
    last_allowed_dot_dot = false;
    if (is_dot_dot(name, in)) {
      if (depth > 0 && out == start) {
        --depth;
        last_allowed_dot_dot = true;
      } else {
        in += 2;
        skip_slashes();
        if (out > start) {
          // Drop the last written component together with its slash.
          --out;
          while (out > start && name[out - 1] != '/')
            --out;
        }
        continue;
      }
    }
    while (in < len && name[in] != '/')
      name[out++] = name[in++];
    if (in < len) {
      name[out++] = '/';
      skip_slashes();
    }
    if (last_allowed_dot_dot)
      start = out;
  }
  name.resize(out);
  if (out == start && !last_allowed_dot_dot)
    name += '.';
}

bool unsafe_symlink(const char* target, const char* linkname) {
  if (target == nullptr || *target == '\0' || *target == '/')
    return true;

  // Calls `fn` with every non-empty component of `path`; stops early when
  // `fn` returns false.
  auto for_each_component = [](std::string_view path, auto fn) {
    while (!path.empty()) {
      size_t slash = path.find('/');
      std::string_view comp = path.substr(0, slash);
      if (!comp.empty() && !fn(comp))
        return;
      if (slash == std::string_view::npos)
        break;
      path.remove_prefix(slash + 1);
    }
  };

  // How deep below the top of the tree the link's directory lies.
  int depth = 0;
  for_each_component(linkname ? linkname : "", [&](std::string_view comp) {
    if (comp == "..") {
      depth = 0;
    } else if (comp != ".") {
      ++depth;
    }
    return true;
  });
  --depth;  // the link's own name

  bool unsafe = false;
  for_each_component(target, [&](std::string_view comp) {
    if (comp == "..") {
      if (--depth < 0) {
        unsafe = true;
        return false;
      }
    } else if (comp != ".") {
      ++depth;
    }
    return true;
  });
  return unsafe;
}

bool push_dir(const char* dir, saved_dir* saved) {
  record_start_dir();
  if (dir == nullptr)
    return true;

  // The way back is a descriptor of the directory we leave, so returning
  // works however long the tracked name has grown.
  unique_fd back;
  if (saved) {
    back.reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!back)
      return false;
  }
  if (chdir(dir) != 0)
    return false;  // the owner closes `back`, errno stays chdir's
  if (saved) {
    *saved = saved_dir{};
    saved->fd = std::move(back);
    saved->name = tracked_dir;
  }
  if (dir[0] == '/') {
    tracked_dir = dir;
  } else {
    tracked_dir += '/';
    tracked_dir += dir;
  }
  clean_fname(tracked_dir);
  return true;
}

int pop_dir(saved_dir& saved) {
  int result = -1;
  if (!saved.fd) {
    errno = EBADF;
  } else {
    result = fchdir(saved.fd.get());
    if (result == 0)
      tracked_dir = std::move(saved.name);
    saved.fd.reset();  // errno stays fchdir's
  }
  saved.name.clear();
  return result;
}

const std::string& curr_dir() {
  return tracked_dir;
}

void path_reset_for_tests() {
  tracked_dir.clear();
  tracked_dir_known = false;
}

void glob_expand(const char* base, const char* arg,
                 std::vector<std::string>& args, size_t maxargs) {
  if (arg == nullptr || *arg == '\0')
    return;
  std::string_view base_name = base ? base : "";
  std::string_view rest = arg;
  if (rest.starts_with(base_name))
    rest.remove_prefix(base_name.size());

  // A client names several files of module mod as "mod/a mod/b".
  std::string separator = " ";
  separator += base_name;
  separator += '/';

  size_t pos;
  while ((pos = rest.find(separator)) != std::string_view::npos &&
         args.size() < maxargs) {
    glob_expand_one(std::string(rest.substr(0, pos)).c_str(), args, maxargs);
    rest.remove_prefix(pos + separator.size());
  }
  if (!rest.empty() && args.size() < maxargs) {
    glob_expand_one(std::string(rest).c_str(), args, maxargs);
  }
}

void glob_expand_one(const char* word, std::vector<std::string>& args,
                     size_t maxargs) {
  if (args.size() >= maxargs)
    return;
  std::string pattern = (word && *word) ? word : ".";
  // In a module without chroot no word may name what lies outside it,
  // in either release, even though the earlier one expands no wildcards.
  if (run.sanitize_paths)
    sanitize_path(pattern, nullptr);
  if constexpr (profile.earlier_release) {
    args.push_back(std::move(pattern));
    return;
  }

  glob_t matches{};
  int rc = glob(pattern.c_str(), 0, nullptr, &matches);
  if (rc == GLOB_NOSPACE)
    out_of_memory("glob_expand");
  // A word ending in "/" names a directory, yet glob answers "f/" with
  // "f" when f is a file; dropping that match passes the word on, so the
  // role that uses it reports the file as not being a directory.
  const bool names_dir = pattern.ends_with('/');
  bool matched = false;
  if (rc == 0) {
    for (size_t i = 0; i < matches.gl_pathc && args.size() < maxargs; ++i) {
      if (run.sanitize_paths && leaves_module(matches.gl_pathv[i]))
        continue;
      if (names_dir && !std::string_view(matches.gl_pathv[i]).ends_with('/'))
        continue;
      args.emplace_back(matches.gl_pathv[i]);
      matched = true;
    }
  }
  globfree(&matches);
  // No match left (or an unreadable directory): the word goes on as it is
  // (sanitized above when required), and the sender reports it if it names
  // nothing.  So "." (the whole module), whose only match is dropped, still
  // gets through.
  if (!matched)
    args.push_back(std::move(pattern));
}

}  // namespace dovex
