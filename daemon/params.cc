#include "daemon/params.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "util/message.h"

namespace dovex {
namespace {

// Every message starts with the name of the step that reports it.
constexpr const char* section_prefix = "params:Section() -";
constexpr const char* parameter_prefix = "params:Parameter() -";
constexpr const char* open_prefix = "params:OpenConfFile() -";
constexpr const char* process_prefix = "params:pm_process() -";

// The white space of the POSIX locale, whatever locale the process runs in.
bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

struct file_closer {
  void operator()(FILE* f) const { fclose(f); }
};
using conf_file = std::unique_ptr<FILE, file_closer>;

// The open file, read a byte at a time, and the text of the line being
// read.  A 0 byte ends the reading exactly as the end of the file does,
// and for good: nothing after it is read.
class conf_reader {
 public:
  explicit conf_reader(FILE* f) : f_(f) {}

  // The next byte, or EOF.
  int next() {
    if (ended_)
      return EOF;
    int c = getc(f_);
    if (c == EOF || c == 0) {
      ended_ = true;
      if (c == EOF && ferror(f_))
        read_errno_ = errno != 0 ? errno : EIO;
      return EOF;
    }
    return c;
  }

  // Skips white space other than newline; returns the first other byte
  // (possibly a newline) or EOF.
  int eat_whitespace() {
    int c = next();
    while (c != '\n' && is_space(c))
      c = next();
    return c;
  }

  // Skips the rest of the line; returns the newline or EOF.
  int eat_comment() {
    int c = next();
    while (c != EOF && c != '\n')
      c = next();
    return c;
  }

  // The name of a section or parameter, then a parameter's value.  Their
  // sizes are the write positions; what lies beyond a name's end (one
  // folded space at the most) is not part of it.
  std::string name;
  std::string value;

  // The system error that cut the reading short, or 0.
  [[nodiscard]] int read_errno() const { return read_errno_; }

 private:
  FILE* f_;
  bool ended_ = false;
  int read_errno_ = 0;
};

// Where a line that ends in `text` goes on: the position of a backslash
// followed by nothing but white space, or -1.
long continuation(const std::string& text) {
  long i = static_cast<long>(text.size()) - 1;
  while (i >= 0 && is_space(static_cast<unsigned char>(text[i])))
    --i;
  return i >= 0 && text[i] == '\\' ? i : -1;
}

// A newline inside a section or parameter name.  Without a continuation
// false.  Otherwise writing resumes at the backslash; a space just before
// it stays only if more text follows.
bool continue_name(std::string& name, size_t& end) {
  long at = continuation(name);
  if (at < 0)
    return false;
  name.resize(static_cast<size_t>(at));
  end = name.size();
  if (end > 0 && name[end - 1] == ' ')
    --end;
  return true;
}

// A run of white space inside a name: one space at the name's end, which
// does not advance, so that trailing white space is never part of it.
void fold_space(std::string& name, size_t end) {
  name.resize(end);
  name.push_back(' ');
}

// How reading a name ended.
enum class name_end { terminator, bad_line, eof };

// Reads a section or parameter name from byte `c` to its `terminator`
// ("]" or "="): white space folded and trimmed, backslash continuations
// joined.  r.name then holds the name, or the text read before a newline
// without continuation or the end of the file.
name_end read_name(conf_reader& r, int c, char terminator) {
  std::string& name = r.name;
  name.clear();
  size_t end = 0;
  name_end how = name_end::eof;
  while (c != EOF) {
    if (c == terminator) {
      how = name_end::terminator;
      break;
    }
    if (c == '\n') {
      if (!continue_name(name, end)) {
        how = name_end::bad_line;
        break;
      }
      c = r.next();
    } else if (is_space(c)) {
      fold_space(name, end);
      c = r.eat_whitespace();
    } else {
      name.push_back(static_cast<char>(c));
      end = name.size();
      c = r.next();
    }
  }
  name.resize(end);
  return how;
}

// Reads a section header, entered after its "[".
bool read_section(conf_reader& r, section_fn sfunc) {
  switch (read_name(r, r.eat_whitespace(), ']')) {
  case name_end::terminator:
    break;
  case name_end::bad_line:
    rprintf(KIND_ERROR, "%s Badly formed line in configuration file: %s\n",
            section_prefix, r.name.c_str());
    return false;
  case name_end::eof:
    rprintf(KIND_ERROR, "%s Unexpected EOF in the configuration file: %s\n",
            section_prefix, r.name.c_str());
    return false;
  }
  if (r.name.empty()) {
    rprintf(KIND_ERROR, "%s Empty section name in configuration file.\n",
            section_prefix);
    return false;
  }
  if (!sfunc(r.name.c_str()))
    return false;
  r.eat_comment();
  return true;
}

// Reads a parameter line whose first byte is `c`.  A line without "=" is
// reported and skipped; only a missing name and the callback's refusal
// fail the read.
bool read_parameter(conf_reader& r, parameter_fn pfunc, int c) {
  switch (read_name(r, c, '=')) {
  case name_end::terminator:
    break;
  case name_end::bad_line:
    rprintf(KIND_ERROR,
            "%s Ignoring badly formed line in configuration file: %s\n",
            parameter_prefix, r.name.c_str());
    return true;
  case name_end::eof:
    rprintf(KIND_ERROR, "%s Unexpected end-of-file at: %s\n", parameter_prefix,
            r.name.c_str());
    return true;
  }
  if (r.name.empty()) {
    rprintf(KIND_ERROR, "%s Invalid parameter name in config. file.\n",
            parameter_prefix);
    return false;
  }

  // The value keeps its inner white space; its end moves only past other
  // bytes, so trailing white space falls away.  A continuation keeps the
  // text before the backslash as it is and the next line from its first
  // byte.
  std::string& value = r.value;
  value.clear();
  size_t value_end = 0;
  c = r.eat_whitespace();
  while (c != EOF) {
    if (c == '\n') {
      long at = continuation(value);
      if (at < 0)
        break;
      value.resize(static_cast<size_t>(at));
      value_end = value.size();
    } else if (c != '\r') {
      value.push_back(static_cast<char>(c));
      if (!is_space(c))
        value_end = value.size();
    }
    c = r.next();
  }
  value.resize(value_end);
  // A line cut short by a read error is not delivered: its value would be
  // a prefix of what the file says.
  if (r.read_errno() != 0)
    return false;
  return pfunc(r.name.c_str(), value.c_str());
}

// The top level: blank lines, comments, section headers, parameter lines.
bool parse(conf_reader& r, section_fn sfunc, parameter_fn pfunc) {
  for (;;) {
    int c = r.eat_whitespace();
    switch (c) {
    case EOF:
      return true;
    case '\n':
    case '\\':
      // A backslash that begins a line is dropped; the line reads on.
      break;
    case '#':
    case ';':
      r.eat_comment();
      break;
    case '[':
      if (sfunc == nullptr)
        return true;
      if (!read_section(r, sfunc))
        return false;
      break;
    default:
      if (!read_parameter(r, pfunc, c))
        return false;
      break;
    }
  }
}

conf_file open_conf_file(const char* file_name) {
  if (file_name == nullptr || *file_name == '\0') {
    rprintf(KIND_ERROR, "%s No configuration filename specified.\n",
            open_prefix);
    return nullptr;
  }
  conf_file f(fopen(file_name, "re"));
  if (!f) {
    rprintf(KIND_ERROR, "%s Unable to open configuration file \"%s\":\n\t%s\n",
            open_prefix, file_name, strerror(errno));
  }
  return f;
}

}  // namespace

bool pm_process(const char* file_name, section_fn sfunc, parameter_fn pfunc) {
  conf_file f = open_conf_file(file_name);
  if (!f)
    return false;
  // Each read has its own line buffer, so a callback may read another
  // file without disturbing this one.
  conf_reader r(f.get());
  bool ok = parse(r, sfunc, pfunc);
  if (r.read_errno() != 0) {
    // A read error is not the end of the file: the settings after it
    // (a "hosts deny" line, say) would be silently missing.
    rprintf(KIND_ERROR, "%s Unable to read configuration file \"%s\":\n\t%s\n",
            process_prefix, file_name, strerror(r.read_errno()));
    ok = false;
  }
  f.reset();
  if (!ok) {
    rprintf(KIND_ERROR, "%s Failed.  Error returned from params:parse().\n",
            process_prefix);
  }
  return ok;
}

}  // namespace dovex
