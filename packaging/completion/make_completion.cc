// Writes the bash completion script of one program from the option table of
// the build it is linked with, so that the completion offers exactly the
// options that program parses:
//
//   make_completion PROGRAM TEMPLATE OUTPUT   fills TEMPLATE in for PROGRAM
//   make_completion --names                   every long option, one a line
//
// The template's @NAME@ words are replaced by the lists below; each list is
// words separated by single spaces.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "roles/options.h"

namespace dovex {
namespace {

struct completion_words {
  std::string long_options;   // "--delete --exclude= ...": "=" takes a value
  std::string short_options;  // "-v -q ..."
  std::string value_options;  // every option word that takes a value
  std::string file_options;   // ... whose value names a file
  std::string dir_options;    // ... a directory
  std::string command_options;  // ... a command
};

void append_word(std::string& list, std::string_view word) {
  if (!list.empty()) {
    list += ' ';
  }
  list += word;
}

// The words a user may type for `o`, and the value lists they belong to.
// Options only a peer gives (--server, --sender) are left out.
void add_option(completion_words& words, const option_summary& o) {
  std::vector<std::string> spellings;
  if (o.long_name != nullptr) {
    const std::string name = std::string("--") + o.long_name;
    append_word(words.long_options, o.arg == ARG_NONE ? name : name + "=");
    spellings.push_back(name);
  }
  if (o.letter != '\0') {
    const std::string name = std::string("-") + o.letter;
    append_word(words.short_options, name);
    spellings.push_back(name);
  }
  if (o.arg == ARG_NONE) {
    return;
  }
  std::string* kind_list = nullptr;
  switch (o.arg) {
  case ARG_FILE:
    kind_list = &words.file_options;
    break;
  case ARG_DIR:
    kind_list = &words.dir_options;
    break;
  case ARG_COMMAND:
    kind_list = &words.command_options;
    break;
  case ARG_NONE:
  case ARG_TEXT:
    break;
  }
  for (const std::string& spelling : spellings) {
    append_word(words.value_options, spelling);
    if (kind_list != nullptr) {
      append_word(*kind_list, spelling);
    }
  }
}

completion_words collect_words() {
  completion_words words;
  for (const option_summary& o : build_options()) {
    if (!o.peer_only) {
      add_option(words, o);
    }
  }
  return words;
}

// "dovex-earlier" -> "_dovex_earlier": a shell function name.
std::string function_name(std::string_view program) {
  std::string name = "_";
  for (const char c : program) {
    name += c == '-' ? '_' : c;
  }
  return name;
}

void replace_all(std::string& text, std::string_view key,
                 const std::string& value) {
  for (size_t pos = text.find(key); pos != std::string::npos;
       pos = text.find(key, pos + value.size())) {
    text.replace(pos, key.size(), value);
  }
}

bool read_file(const char* path, std::string* text) {
  std::ifstream in(path);
  std::ostringstream contents;
  contents << in.rdbuf();
  *text = contents.str();
  return static_cast<bool>(in);
}

bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

int write_script(const char* program, const char* template_path,
                 const char* output_path) {
  std::string script;
  if (!read_file(template_path, &script)) {
    std::cerr << "make_completion: cannot read " << template_path << '\n';
    return 1;
  }
  const completion_words words = collect_words();
  replace_all(script, "@PROGRAM@", program);
  replace_all(script, "@FUNCTION@", function_name(program));
  replace_all(script, "@LONG_OPTIONS@", words.long_options);
  replace_all(script, "@SHORT_OPTIONS@", words.short_options);
  replace_all(script, "@VALUE_OPTIONS@", words.value_options);
  replace_all(script, "@FILE_OPTIONS@", words.file_options);
  replace_all(script, "@DIR_OPTIONS@", words.dir_options);
  replace_all(script, "@COMMAND_OPTIONS@", words.command_options);
  if (!write_file(output_path, script)) {
    std::cerr << "make_completion: cannot write " << output_path << '\n';
    return 1;
  }
  return 0;
}

void print_names() {
  for (const option_summary& o : build_options()) {
    if (o.long_name != nullptr) {
      std::cout << "--" << o.long_name << '\n';
    }
  }
}

}  // namespace
}  // namespace dovex

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--names") {
    dovex::print_names();
    return 0;
  }
  if (argc != 4) {
    std::cerr << "usage: make_completion PROGRAM TEMPLATE OUTPUT\n"
                 "       make_completion --names\n";
    return 1;
  }
  return dovex::write_script(argv[1], argv[2], argv[3]);
}
