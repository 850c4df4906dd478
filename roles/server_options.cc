// The argument vector a client hands to the server it starts: "--server",
// "--sender" for a pulling client, the single-letter option cluster, then
// the long options, from the client's settings.
//
// Both parts are tables walked in order.  The order is the one servers of
// either release have always been sent, so a new option is a new row at the
// place where it is to go, and a row says everything about when and how its
// option is sent.
#include "roles/server_options.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "profile.h"
#include "util/limits.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex {
namespace {

// A letter of the cluster, sent when its setting is on.
struct cluster_letter {
  char letter;
  bool options::*setting;
};

constexpr cluster_letter cluster_letters[] = {
    {'b', &options::make_backups},
    {'u', &options::update_only},
    {'n', &options::dry_run},
    {'l', &options::preserve_links},
    {'L', &options::copy_links},
    {'W', &options::whole_file},
    {'H', &options::preserve_hard_links},
    {'o', &options::preserve_uid},
    {'g', &options::preserve_gid},
    {'D', &options::preserve_devices},
    {'t', &options::preserve_times},
    {'p', &options::preserve_perms},
    {'r', &options::recurse},
    {'c', &options::always_checksum},
    {'C', &options::cvs_exclude},
    {'I', &options::ignore_times},
    {'R', &options::relative_paths},
    {'x', &options::one_file_system},
    {'S', &options::sparse_files},
    {'z', &options::do_compression},
};

// The "-", max_verbose_letters "v"s and every letter above, with the
// terminating null, fit the 64 characters a server accepts for the cluster.
static_assert(1 + max_verbose_letters + std::size(cluster_letters) < 64);

// How a long option's value reaches the server.
enum value_form {
  FORM_FLAG,      // the word alone: "--force"
  FORM_JOINED,    // the word and the value in one: "-B1024", "--timeout=30"
  FORM_SEPARATE,  // the word, then the value as the next word: "--suffix" "~~"
};

// Which clients send a long option.  Options that act only on the receiving
// side are sent by a sending client only; a pulling client applies them
// itself.
enum sent_from {
  FROM_ANY_CLIENT,
  FROM_SENDING_CLIENT,
};

// A long option (or -B) after the cluster: sent when `is_set` holds for the
// settings (given also the built-in defaults), with the text `value` gives.
struct long_option {
  const char* word;
  value_form form;
  sent_from from;
  bool current_only;  // absent from the earlier-release build
  bool (*is_set)(const options& o, const options& defaults);
  std::string (*value)(const options& o);  // nullptr for FORM_FLAG
};

template <bool options::*setting>
bool is_on(const options& o, const options&) {
  return o.*setting;
}

template <int options::*setting>
bool is_nonzero(const options& o, const options&) {
  return o.*setting != 0;
}

template <auto setting>
bool is_not_default(const options& o, const options& defaults) {
  return o.*setting != defaults.*setting;
}

template <std::optional<std::string> options::*setting>
bool is_given(const options& o, const options&) {
  return (o.*setting).has_value();
}

// --delete-excluded implies --delete, and the server is told only the
// stronger of the two.
bool is_plain_delete(const options& o, const options&) {
  return o.delete_mode && !o.delete_excluded;
}

template <int options::*setting>
std::string decimal(const options& o) {
  return std::to_string(o.*setting);
}

template <std::string options::*setting>
std::string text(const options& o) {
  return o.*setting;
}

template <std::optional<std::string> options::*setting>
std::string given_text(const options& o) {
  return *(o.*setting);
}

constexpr long_option server_long_options[] = {
    {"-B", FORM_JOINED, FROM_ANY_CLIENT, false,
     is_not_default<&options::block_size>, decimal<&options::block_size>},
    {"--max-delete=", FORM_JOINED, FROM_SENDING_CLIENT, true,
     is_nonzero<&options::max_delete>, decimal<&options::max_delete>},
    {"--timeout=", FORM_JOINED, FROM_ANY_CLIENT, false,
     is_nonzero<&options::io_timeout>, decimal<&options::io_timeout>},
    {"--suffix", FORM_SEPARATE, FROM_ANY_CLIENT, false,
     is_not_default<&options::backup_suffix>, text<&options::backup_suffix>},
    {"--delete-excluded", FORM_FLAG, FROM_ANY_CLIENT, false,
     is_on<&options::delete_excluded>, nullptr},
    {"--delete", FORM_FLAG, FROM_ANY_CLIENT, false, is_plain_delete, nullptr},
    {"--size-only", FORM_FLAG, FROM_ANY_CLIENT, false,
     is_on<&options::size_only>, nullptr},
    {"--partial", FORM_FLAG, FROM_ANY_CLIENT, false,
     is_on<&options::keep_partial>, nullptr},
    {"--force", FORM_FLAG, FROM_ANY_CLIENT, false,
     is_on<&options::force_delete>, nullptr},
    {"--delete-after", FORM_FLAG, FROM_ANY_CLIENT, false,
     is_on<&options::delete_after>, nullptr},
    {"--ignore-errors", FORM_FLAG, FROM_ANY_CLIENT, true,
     is_on<&options::ignore_errors>, nullptr},
    {"--copy-unsafe-links", FORM_FLAG, FROM_ANY_CLIENT, false,
     is_on<&options::copy_unsafe_links>, nullptr},
    {"--safe-links", FORM_FLAG, FROM_ANY_CLIENT, false,
     is_on<&options::safe_symlinks>, nullptr},
    {"--numeric-ids", FORM_FLAG, FROM_ANY_CLIENT, false,
     is_on<&options::numeric_ids>, nullptr},
    {"--existing", FORM_FLAG, FROM_SENDING_CLIENT, true,
     is_on<&options::only_existing>, nullptr},
    // A temporary directory matters to either side.
    {"--temp-dir", FORM_SEPARATE, FROM_ANY_CLIENT, false,
     is_given<&options::tmpdir>, given_text<&options::tmpdir>},
    {"--backup-dir", FORM_SEPARATE, FROM_SENDING_CLIENT, true,
     is_given<&options::backup_dir>, given_text<&options::backup_dir>},
    {"--compare-dest", FORM_SEPARATE, FROM_SENDING_CLIENT, false,
     is_given<&options::compare_dest>, given_text<&options::compare_dest>},
};

constexpr bool in_this_build(const long_option& o) {
  return !(profile.earlier_release && o.current_only);
}

}  // namespace

void server_options(std::vector<std::string>& args) {
  const options defaults;
  args.emplace_back("--server");
  if (!run.am_sender) {
    args.emplace_back("--sender");
  }

  std::string cluster = "-";
  cluster.append(std::min(std::max(opt.verbose, 0), max_verbose_letters), 'v');
  for (const cluster_letter& l : cluster_letters) {
    if (opt.*l.setting) {
      cluster += l.letter;
    }
  }
  if (cluster.size() > 1) {
    args.push_back(std::move(cluster));
  }

  for (const long_option& o : server_long_options) {
    if (!in_this_build(o) || !o.is_set(opt, defaults) ||
        (o.from == FROM_SENDING_CLIENT && !run.am_sender)) {
      continue;
    }
    switch (o.form) {
    case FORM_FLAG:
      args.emplace_back(o.word);
      break;
    case FORM_JOINED:
      args.push_back(o.word + o.value(opt));
      break;
    case FORM_SEPARATE:
      args.emplace_back(o.word);
      args.push_back(o.value(opt));
      break;
    }
  }
}

}  // namespace dovex
