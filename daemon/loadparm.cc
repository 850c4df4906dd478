#include "daemon/loadparm.h"

#include <syslog.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "daemon/params.h"
#include "util/message.h"
#include "util/strings.h"

namespace dovex {
namespace {

// A string setting: absent, or an owned copy (an empty string is present).
using opt_string = std::optional<std::string>;

// The global settings.  Defaults as a fresh load starts them.
struct global_settings {
  opt_string motd_file;
  opt_string log_file;
  opt_string pid_file;
  int syslog_facility = LOG_DAEMON;
  opt_string socket_options;
};

// One module's settings; the member initializers are the built-in module
// defaults.
struct service {
  opt_string name;
  opt_string path;
  opt_string comment;
  opt_string lock_file = "/var/run/dovexd.lock";
  bool read_only = true;
  bool list = true;
  bool use_chroot = true;
  bool transfer_logging = false;
  bool ignore_errors = false;
  opt_string uid = "nobody";
  opt_string gid = "nobody";
  opt_string hosts_allow;
  opt_string hosts_deny;
  opt_string auth_users;
  opt_string secrets_file;
  bool strict_modes = true;
  opt_string exclude;
  opt_string exclude_from;
  opt_string include;
  opt_string include_from;
  opt_string log_format = "%o %h [%a] %m (%u) %f %l";
  opt_string refuse_options;
  opt_string dont_compress = "*.gz *.tgz *.zip *.z *.rpm *.deb";
  int timeout = 0;
  int max_connections = 0;
};

enum parm_type { P_BOOL, P_INTEGER, P_STRING, P_ENUM };
enum parm_class { P_GLOBAL, P_MODULE };

struct enum_name {
  const char* name;
  int value;
};

// Where a parameter is stored: a field of the global settings for a global
// parameter, else the same field of the module defaults or of a module.
using parm_storage =
    std::variant<opt_string global_settings::*, int global_settings::*,
                 opt_string service::*, bool service::*, int service::*>;

struct parm_struct {
  const char* label;
  parm_type type;
  parm_class p_class;
  parm_storage ptr;
  std::span<const enum_name> enums = {};
};

// Searched in order; "security" is a second name for auth.
constexpr enum_name syslog_facilities[] = {
    {"auth", LOG_AUTH},     {"authpriv", LOG_AUTHPRIV}, {"cron", LOG_CRON},
    {"daemon", LOG_DAEMON}, {"ftp", LOG_FTP},           {"kern", LOG_KERN},
    {"lpr", LOG_LPR},       {"mail", LOG_MAIL},         {"news", LOG_NEWS},
    {"security", LOG_AUTH}, {"syslog", LOG_SYSLOG},     {"user", LOG_USER},
    {"uucp", LOG_UUCP},     {"local0", LOG_LOCAL0},     {"local1", LOG_LOCAL1},
    {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3},     {"local4", LOG_LOCAL4},
    {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6},     {"local7", LOG_LOCAL7},
};

// Every recognised parameter; a label is looked up in row order.
constexpr parm_struct parm_table[] = {
    {"motd file", P_STRING, P_GLOBAL, &global_settings::motd_file},
    {"syslog facility", P_ENUM, P_GLOBAL, &global_settings::syslog_facility,
     syslog_facilities},
    {"socket options", P_STRING, P_GLOBAL, &global_settings::socket_options},
    {"log file", P_STRING, P_GLOBAL, &global_settings::log_file},
    {"pid file", P_STRING, P_GLOBAL, &global_settings::pid_file},
    {"timeout", P_INTEGER, P_MODULE, &service::timeout},
    {"max connections", P_INTEGER, P_MODULE, &service::max_connections},
    {"name", P_STRING, P_MODULE, &service::name},
    {"comment", P_STRING, P_MODULE, &service::comment},
    {"lock file", P_STRING, P_MODULE, &service::lock_file},
    {"path", P_STRING, P_MODULE, &service::path},
    {"read only", P_BOOL, P_MODULE, &service::read_only},
    {"list", P_BOOL, P_MODULE, &service::list},
    {"use chroot", P_BOOL, P_MODULE, &service::use_chroot},
    {"uid", P_STRING, P_MODULE, &service::uid},
    {"gid", P_STRING, P_MODULE, &service::gid},
    {"hosts allow", P_STRING, P_MODULE, &service::hosts_allow},
    {"hosts deny", P_STRING, P_MODULE, &service::hosts_deny},
    {"auth users", P_STRING, P_MODULE, &service::auth_users},
    {"secrets file", P_STRING, P_MODULE, &service::secrets_file},
    {"strict modes", P_BOOL, P_MODULE, &service::strict_modes},
    {"exclude", P_STRING, P_MODULE, &service::exclude},
    {"exclude from", P_STRING, P_MODULE, &service::exclude_from},
    {"include", P_STRING, P_MODULE, &service::include},
    {"include from", P_STRING, P_MODULE, &service::include_from},
    {"transfer logging", P_BOOL, P_MODULE, &service::transfer_logging},
    {"ignore errors", P_BOOL, P_MODULE, &service::ignore_errors},
    {"log format", P_STRING, P_MODULE, &service::log_format},
    {"refuse options", P_STRING, P_MODULE, &service::refuse_options},
    {"dont compress", P_STRING, P_MODULE, &service::dont_compress},
};

// A row's kind and class must agree with the field it names.
template <class T>
constexpr bool stored_in(const parm_struct& p) {
  return std::holds_alternative<T>(p.ptr);
}

constexpr bool row_is_consistent(const parm_struct& p) {
  bool g = p.p_class == P_GLOBAL;
  switch (p.type) {
  case P_BOOL:
    return !g && stored_in<bool service::*>(p) && p.enums.empty();
  case P_INTEGER:
    return (g ? stored_in<int global_settings::*>(p)
              : stored_in<int service::*>(p)) &&
           p.enums.empty();
  case P_ENUM:
    return (g ? stored_in<int global_settings::*>(p)
              : stored_in<int service::*>(p)) &&
           !p.enums.empty();
  case P_STRING:
    return (g ? stored_in<opt_string global_settings::*>(p)
              : stored_in<opt_string service::*>(p)) &&
           p.enums.empty();
  }
  return false;
}
static_assert(std::ranges::all_of(parm_table, row_is_consistent));

global_settings globals;
// The module defaults.
service s_default;
// The modules, in the order their sections first appear.  Each record is
// allocated on its own so that strings handed out stay where they are
// when the list grows.
std::vector<std::unique_ptr<service>> service_ptrs;

// Parse state of the load in progress.
bool in_global_section = true;
int service_index = -1;
bool only_globals_load = false;
// False once the globals-only load has passed a section header: from there
// on module parameters in global context are not applied.  A connection's
// process inherits these settings and loads the whole file over them; a
// default changed after a module's section would there reach that module
// when it is made, and the module would differ from a fresh load's (a
// "read only = no" meant for later modules making an earlier one
// writable).  The lines above the first section are safe: the full load
// applies them again before any module exists.
bool module_defaults_open = true;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Equal ignoring ASCII case; white space counts.
bool equal_ignoring_case(const char* a, const char* b) {
  for (; *a && ascii_upper(*a) == ascii_upper(*b); ++a, ++b) {
  }
  return ascii_upper(*a) == ascii_upper(*b);
}

// The row of the parameter labelled `name`, or -1.  A label that begins
// with "-" is never a parameter and is not reported here.
int map_parameter(const char* name) {
  if (*name == '-')
    return -1;
  for (size_t i = 0; i < std::size(parm_table); ++i) {
    if (strwicmp(parm_table[i].label, name) == 0)
      return static_cast<int>(i);
  }
  rprintf(KIND_ERROR, "Unknown Parameter encountered: \"%s\"\n", name);
  return -1;
}

// False, with the field unchanged, for a word that is not a boolean.
bool set_boolean(bool* field, const char* text) {
  if (strwicmp(text, "yes") == 0 || strwicmp(text, "true") == 0 ||
      strwicmp(text, "1") == 0) {
    *field = true;
  } else if (strwicmp(text, "no") == 0 || strwicmp(text, "False") == 0 ||
             strwicmp(text, "0") == 0) {
    *field = false;
  } else {
    rprintf(KIND_ERROR, "Badly formed boolean in configuration file: \"%s\".\n",
            text);
    return false;
  }
  return true;
}

// A name of the list (case ignored, white space not), else a positive
// number; anything else leaves the field as it is, without a message.
void set_enum(int* field, std::span<const enum_name> names, const char* text) {
  for (const enum_name& e : names) {
    if (equal_ignoring_case(e.name, text)) {
      *field = e.value;
      return;
    }
  }
  int n = parse_decimal(text);
  if (n > 0)
    *field = n;
}

// Memory exhaustion while copying ends the process with exit code 22
// through the program's out-of-memory path.
void string_set(opt_string* field, const char* text) {
  *field = text;
}

// The module whose name equals `name` ignoring case and white space, or -1.
int getservicebyname(const char* name) {
  for (size_t i = 0; i < service_ptrs.size(); ++i) {
    const opt_string& n = service_ptrs[i]->name;
    if (n && strwicmp(n->c_str(), name) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

// The index of the module `name`: an existing one it merges into, or a new
// one starting from the current `defaults` under the name as written.
int add_a_service(const service& defaults, const char* name) {
  int i = getservicebyname(name);
  if (i >= 0)
    return i;
  auto s = std::make_unique<service>(defaults);
  s->name = name;
  service_ptrs.push_back(std::move(s));
  return static_cast<int>(service_ptrs.size()) - 1;
}

// The field a row names: in the global settings, or in `target` (the
// module defaults or a module).
struct field_ref {
  opt_string* text = nullptr;
  bool* flag = nullptr;
  int* number = nullptr;
};

struct locate_field {
  service& target;
  field_ref operator()(opt_string global_settings::*m) const {
    return {.text = &(globals.*m)};
  }
  field_ref operator()(int global_settings::*m) const {
    return {.number = &(globals.*m)};
  }
  field_ref operator()(opt_string service::*m) const {
    return {.text = &(target.*m)};
  }
  field_ref operator()(bool service::*m) const {
    return {.flag = &(target.*m)};
  }
  field_ref operator()(int service::*m) const {
    return {.number = &(target.*m)};
  }
};

void store(const parm_struct& p, service& target, const char* value) {
  field_ref f = std::visit(locate_field{target}, p.ptr);
  switch (p.type) {
  case P_BOOL:
    set_boolean(f.flag, value);
    break;
  case P_INTEGER:
    *f.number = parse_decimal(value);
    break;
  case P_STRING:
    string_set(f.text, value);
    break;
  case P_ENUM:
    set_enum(f.number, p.enums, value);
    break;
  }
}

// Applies one parameter line: to module `index`, or (index below 0) to the
// global settings or the module defaults.  A parameter line never fails
// the read.
bool lp_do_parameter(int index, const char* name, const char* value) {
  int parm = map_parameter(name);
  if (parm < 0) {
    rprintf(KIND_ERROR, "IGNORING unknown parameter \"%s\"\n", name);
    return true;
  }
  const parm_struct& p = parm_table[parm];
  if (index >= 0 && p.p_class == P_GLOBAL) {
    rprintf(KIND_ERROR, "Global parameter %s found in service section!\n",
            name);
    return true;
  }
  if (index < 0 && p.p_class == P_MODULE && !module_defaults_open)
    return true;
  store(p, index < 0 ? s_default : *service_ptrs[index], value);
  return true;
}

bool do_section(const char* name) {
  in_global_section = strwicmp(name, "global") == 0;
  if (only_globals_load)
    module_defaults_open = false;
  if (in_global_section || only_globals_load)
    return true;
  service_index = add_a_service(s_default, name);
  return true;
}

bool do_parameter(const char* name, const char* value) {
  if (!in_global_section && only_globals_load)
    return true;
  return lp_do_parameter(in_global_section ? -2 : service_index, name, value);
}

const service* valid_service(int i) {
  if (i < 0 || static_cast<size_t>(i) >= service_ptrs.size())
    return nullptr;
  return service_ptrs[static_cast<size_t>(i)].get();
}

// The module's own string if it has one, else the default's, else "".
const char* module_string(int i, opt_string service::*member) {
  const service* s = valid_service(i);
  if (s != nullptr && s->*member)
    return (s->*member)->c_str();
  if (s_default.*member)
    return (s_default.*member)->c_str();
  return "";
}

template <class T>
T module_value(int i, T service::*member) {
  const service* s = valid_service(i);
  return (s != nullptr ? *s : s_default).*member;
}

const char* global_string(const opt_string& value) {
  return value ? value->c_str() : "";
}

}  // namespace

int strwicmp(const char* a, const char* b) {
  if (a == b)
    return 0;
  if (a == nullptr)
    return -1;
  if (b == nullptr)
    return 1;
  for (;;) {
    while (is_space(*a))
      ++a;
    while (is_space(*b))
      ++b;
    if (*a == '\0' || *b == '\0' || ascii_upper(*a) != ascii_upper(*b))
      break;
    ++a;
    ++b;
  }
  return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

bool lp_load(const char* file_name, bool only_globals) {
  in_global_section = true;
  globals = global_settings{};
  service_index = -1;
  only_globals_load = only_globals;
  module_defaults_open = true;
  return pm_process(file_name, do_section, do_parameter);
}

int lp_numservices() {
  return static_cast<int>(service_ptrs.size());
}

int lp_number(const char* name) {
  if (name == nullptr)
    return -1;
  for (size_t i = service_ptrs.size(); i-- > 0;) {
    const opt_string& n = service_ptrs[i]->name;
    if (n && equal_ignoring_case(n->c_str(), name))
      return static_cast<int>(i);
  }
  return -1;
}

const char* lp_motd_file() {
  return global_string(globals.motd_file);
}
const char* lp_log_file() {
  return global_string(globals.log_file);
}
const char* lp_pid_file() {
  return global_string(globals.pid_file);
}
const char* lp_socket_options() {
  return global_string(globals.socket_options);
}
int lp_syslog_facility() {
  return globals.syslog_facility;
}

const char* lp_name(int i) {
  return module_string(i, &service::name);
}
const char* lp_comment(int i) {
  return module_string(i, &service::comment);
}
const char* lp_path(int i) {
  return module_string(i, &service::path);
}
const char* lp_lock_file(int i) {
  return module_string(i, &service::lock_file);
}
const char* lp_uid(int i) {
  return module_string(i, &service::uid);
}
const char* lp_gid(int i) {
  return module_string(i, &service::gid);
}
const char* lp_hosts_allow(int i) {
  return module_string(i, &service::hosts_allow);
}
const char* lp_hosts_deny(int i) {
  return module_string(i, &service::hosts_deny);
}
const char* lp_auth_users(int i) {
  return module_string(i, &service::auth_users);
}
const char* lp_secrets_file(int i) {
  return module_string(i, &service::secrets_file);
}
const char* lp_exclude(int i) {
  return module_string(i, &service::exclude);
}
const char* lp_exclude_from(int i) {
  return module_string(i, &service::exclude_from);
}
const char* lp_include(int i) {
  return module_string(i, &service::include);
}
const char* lp_include_from(int i) {
  return module_string(i, &service::include_from);
}
const char* lp_log_format(int i) {
  return module_string(i, &service::log_format);
}
const char* lp_refuse_options(int i) {
  return module_string(i, &service::refuse_options);
}
const char* lp_dont_compress(int i) {
  return module_string(i, &service::dont_compress);
}
bool lp_read_only(int i) {
  return module_value(i, &service::read_only);
}
bool lp_list(int i) {
  return module_value(i, &service::list);
}
bool lp_use_chroot(int i) {
  return module_value(i, &service::use_chroot);
}
bool lp_transfer_logging(int i) {
  return module_value(i, &service::transfer_logging);
}
bool lp_ignore_errors(int i) {
  return module_value(i, &service::ignore_errors);
}
bool lp_strict_modes(int i) {
  return module_value(i, &service::strict_modes);
}
int lp_timeout(int i) {
  return module_value(i, &service::timeout);
}
int lp_max_connections(int i) {
  return module_value(i, &service::max_connections);
}

void loadparm_reset_for_tests() {
  globals = global_settings{};
  s_default = service{};
  service_ptrs.clear();
  in_global_section = true;
  service_index = -1;
  only_globals_load = false;
  module_defaults_open = true;
}

}  // namespace dovex
