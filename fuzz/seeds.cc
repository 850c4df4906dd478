// Writes the valid seed inputs of every fuzz target with the program's own
// encoders, so that the seeds follow the wire formats exactly:
//   fuzz_seeds_PROFILE CORPUS_ROOT
// writes CORPUS_ROOT/TARGET_PROFILE/seed-*.  Frames of the framed reader
// are spelled out byte by byte (the writer frames only what it buffers).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "delta/match.h"
#include "delta/signature.h"
#include "filelist/exclude.h"
#include "filelist/flist.h"
#include "filelist/uidlist.h"
#include "fuzz/fuzz_basis.h"
#include "io/io.h"
#include "profile.h"
#include "tests/support/fresh_state.h"
#include "tests/support/wire_builder.h"
#include "util/options.h"
#include "util/protocol.h"
#include "util/run_state.h"

namespace dovex::fuzz {
namespace {

// Builds each seed in three steps: a seed function resets the process state, sets any options the
// encoder depends on, then gives write_seed the lead bytes and a callback that writes the rest.
// Text and handshake inputs are ready-made bytes, while file lists, rules, sums and tokens come
// from the real encoders and so depend on the global opt and run. Main sets root before the first
// seed function runs, and write_seed builds every path from it. The first file that cannot be
// opened or given its lead bytes ends the run with code 1, leaving the seeds already written in
// place.
std::string root;
const char* const profile_name = profile.earlier_release ? "earlier" : "current";

// Runs `encode(fd)` on a fresh state and stores what it wrote, after the
// `lead` bytes, as TARGET_PROFILE/seed-NAME.
void write_seed(const std::string& target, const std::string& name,
                const std::vector<uint8_t>& lead,
                const std::function<void(int)>& encode) {
  // With root "corpus", target "sums_recv" and name "block16", the current profile gets
  // corpus/sums_recv_current/seed-block16.
  std::string dir = root + "/" + target + "_" + profile_name;
  // The result is ignored because the directory usually exists after the first seed; a real
  // failure shows up in the open below. Only this last level is created, so root itself must
  // exist.
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/seed-" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // An empty lead passes this test too, as a write of 0 bytes returns 0.
  if (fd < 0 || write(fd, lead.data(), lead.size()) !=
                    static_cast<ssize_t>(lead.size())) {
    std::perror(path.c_str());
    std::exit(1);
  }
  encode(fd);
  // Encoders may leave bytes in the stream layer's buffer, so the flush has to come before the
  // descriptor is closed.
  io_flush();
  close(fd);
}

// Starts a seed with a peer that speaks this profile's own protocol version. Call it before
// setting options, and again for the next seed whose encoder depends on state; write_seed does no
// reset itself.
void fresh_peer() {
  reset_process_state();
  run.remote_version = profile.protocol_version;
}

// Appends one entry with fixed size, time and owners; callers then alter what makes it special. A
// null dir leaves dirname as new_entry made it. The strings are stored in the list, so the entry
// relies on the list staying alive.
file_entry* add(file_list& list, const char* dir, const char* base,
                uint32_t mode) {
  file_entry* f = list.new_entry();
  if (dir)
    f->dirname = list.share_dirname(dir, std::string(dir).size());
  f->basename = list.store(base, std::string(base).size());
  f->mode = static_cast<uint16_t>(mode);
  f->length = 1234;
  f->modtime = 1700000000;
  // Both ids are non-zero because add_uid and add_gid ignore 0.
  f->uid = 1000;
  f->gid = 100;
  list.files.push_back(f);
  return f;
}

// Gives each optional part of an entry something to carry: link_dev and link_inode, a symlink
// target, a device number and a checksum. The same entries serve every bit combination, and the
// options decide what is sent.
void fill_list(file_list& list) {
  add(list, nullptr, "top", S_IFDIR | 0755);
  add(list, "top", "a.txt", S_IFREG | 0644);
  file_entry* twin = add(list, "top", "a-copy.txt", S_IFREG | 0644);
  twin->link_dev = 1;
  twin->link_inode = 42;
  file_entry* link = add(list, "top/sub", "link", S_IFLNK | 0777);
  // The 8 is the length of "../a.txt" and must change with it.
  list.new_extra(link)->link = list.store("../a.txt", 8);
  file_entry* dev = add(list, "top/sub", "dev", S_IFCHR | 0600);
  list.new_extra(dev)->rdev = 0x0103;
  file_entry* sum = add(list, "top/sub", "summed", S_IFREG | 0600);
  // Static because the entry keeps only a pointer to the digest, which is read after this function
  // has returned.
  static uint8_t digest[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  list.new_extra(sum)->sum = digest;
}

// The option bits the file list target reads from its first byte.
void flist_seed(uint8_t bits) {
  fresh_peer();
  opt.preserve_hard_links = bits & 1;
  opt.preserve_links = bits & 2;
  opt.preserve_devices = bits & 4;
  opt.preserve_uid = bits & 8;
  opt.preserve_gid = bits & 16;
  opt.always_checksum = bits & 32;
  opt.relative_paths = bits & 64;
  // Replaces the version fresh_peer set, so it must follow that call.
  if (bits & 128)
    run.remote_version = profile.min_remote_version;
  write_seed("flist_recv", std::to_string(bits), {bits}, [](int fd) {
    file_list list;
    fill_list(list);
    for (const file_entry* f : list.files)
      send_file_entry(f, fd, 0);
    // The null entry marks the end of the list.
    send_file_entry(nullptr, fd, 0);
    // send_uid_list checks the owner and group options itself: bits 24 write two lists, bits 0
    // none. Names come from this machine's databases, so the bytes can differ between machines.
    if (protocol_at_least(uid_list_protocol))
      send_uid_list(fd);
    if (protocol_at_least(error_flag_protocol))
      write_int(fd, 0);
  });
}

void exclude_seeds() {
  fresh_peer();
  write_seed("exclude_recv", "rules", {}, [](int fd) {
    for (const char* rule : {"*.o", "+ keep/**", "dir/", "/anchored", "a?[b-d]*",
                             "deep/**/x", "- *~"}) {
      add_exclude(rule, false);
    }
    send_exclude_list(fd);
  });
}

// The new file the signature targets match or send: the basis with one
// line changed, so that the delta has matches and literal data.
std::string changed_basis() {
  std::string text = basis_text();
  // Ten bytes replace ten, so the length stays 1240. Offsets 300 to 309 fall in the run of x that
  // covers 270 to 319, and with 64-byte blocks only block 4 (256 to 319) is touched.
  text.replace(300, 10, "CHANGED!!!");
  return text;
}

void sums_seeds() {
  // The 1240-byte basis divides evenly by none of these, so each seed ends in a short block: 8
  // bytes for 16, 40 for 100 and 540 for 700.
  for (int32_t block : {16, 100, 700}) {
    fresh_peer();
    write_seed("sums_recv", "block" + std::to_string(block), {}, [block](int fd) {
      small_basis basis;
      send_sums(basis.map.get(), basis.size(), block, fd);
    });
  }
}

void token_seeds() {
  for (uint8_t compress : {0, 1}) {
    fresh_peer();
    // The encoder must run with the same choice that the lead byte records.
    opt.do_compression = compress;
    write_seed("token_recv", compress ? "compressed" : "plain", {compress},
               [](int fd) {
                 small_basis basis;
                 sum_set sums = generate_sums(basis.map.get(), basis.size(), 64);
                 // The token stream is preceded by the block layout it refers to: 1240 bytes in
                 // blocks of 64 make 19 full blocks and one of 24.
                 write_int(fd, sums.count);
                 write_int(fd, sums.block_length);
                 write_int(fd, sums.remainder);
                 small_basis changed;
                 // The constructor has already written the unchanged text to the descriptor, so
                 // assigning text alone would not reach the file. The pwrite puts the new bytes
                 // there before match_sums reads the map, and the equal length keeps the mapped
                 // size right.
                 changed.text = changed_basis();
                 if (pwrite(changed.fd, changed.text.data(), changed.text.size(), 0) < 0)
                   std::abort();
                 match_sums(fd, &sums, changed.map.get(), changed.size());
               });
  }
}

// The compression choice (plain; level 0, 5 and 9; the list's level for
// a name it lists and one it does not), then the new file.
void token_roundtrip_seeds() {
  const std::string text = changed_basis();
  for (unsigned choice : {0x00u, 0x03u, 0x0du, 0x15u, 0xc1u, 0x81u}) {
    fresh_peer();
    std::vector<uint8_t> input{static_cast<uint8_t>(choice)};
    input.insert(input.end(), text.begin(), text.end());
    // The lead is the whole input, so the encoder writes nothing. The name uses the decimal value:
    // 0x0d becomes seed-choice13.
    write_seed("token_roundtrip", "choice" + std::to_string(choice), input,
               [](int) {});
  }
}

// Data frames carry tag 7, a message frame 7 + its kind.
std::vector<uint8_t> frame(int tag, const std::vector<uint8_t>& payload) {
  wire w;
  // The tag sits above a 24-bit length, so a payload must stay below 16 MiB. Tag 7 with 5 bytes
  // gives 0x07000005.
  w.int32((static_cast<int64_t>(tag) << 24) | static_cast<int64_t>(payload.size()));
  w.b.insert(w.b.end(), payload.begin(), payload.end());
  return w.b;
}

void framed_seeds() {
  std::vector<uint8_t> data = wire().int32(5).byte(9).text(std::string(5000, 'd')).int32(77).int32(0).b;
  std::vector<uint8_t> info = wire().text("note\n").b;
  std::vector<uint8_t> stream;
  // The cut falls inside the 5000-byte text, so a reader meets the info message in the middle of
  // one value and has to carry on after it.
  size_t half = data.size() / 2;
  for (const auto& part : {frame(7, {data.begin(), data.begin() + static_cast<long>(half)}),
                           frame(7 + KIND_INFO, info),
                           frame(7, {data.begin() + static_cast<long>(half), data.end()})}) {
    stream.insert(stream.end(), part.begin(), part.end());
  }
  fresh_peer();
  write_seed("framed_read", "data-and-info", {}, [&](int fd) {
    writefd(fd, stream.data(), stream.size());
  });
  fresh_peer();
  write_seed("framed_read", "error-message", {}, [&](int fd) {
    std::vector<uint8_t> err = frame(7 + KIND_ERROR, wire().text("failed\n").b);
    writefd(fd, err.data(), err.size());
  });
}

// The far side's version and, towards a client, the checksum seed.
void handshake_seeds() {
  // Should two of these versions be equal, the later pass rewrites the same files with the same
  // bytes.
  for (int version : {profile.min_remote_version, profile.protocol_version, 30}) {
    fresh_peer();
    std::vector<uint8_t> to_server = wire().int32(version).b;
    write_seed("handshake", "server-" + std::to_string(version), {1},
               [&](int fd) { writefd(fd, to_server.data(), to_server.size()); });
    std::vector<uint8_t> to_client = wire().int32(version).int32(0x12345678).b;
    write_seed("handshake", "client-" + std::to_string(version), {0},
               [&](int fd) { writefd(fd, to_client.data(), to_client.size()); });
  }
}

// Stores text unchanged as the complete input; all of it goes in as lead bytes.
void text_seed(const std::string& target, const std::string& name,
               const std::string& text) {
  fresh_peer();
  write_seed(target, name, {text.begin(), text.end()}, [](int) {});
}

// What a client says to the daemon: its greeting, the module, an answer
// to the challenge where the module asks for one, and the arguments.
void daemon_seeds() {
  const std::string greeting =
      "@DOVEXD: " + std::to_string(profile.protocol_version) + "\n";
  // One argument per line, closed by an empty line.
  const std::string args = "--server\n--sender\n-vlogDtpr\n.\nopen/\n\n";
  text_seed("daemon_lines", "list", greeting + "#list\n");
  text_seed("daemon_lines", "open-sender", greeting + "open\n" + args);
  // The daemon target configures "open" as read only and refusing delete, so this request runs
  // into those settings. The module names here must match the ones configured there.
  text_seed("daemon_lines", "open-receiver",
            greeting + "OPEN\n--server\n-r\n--delete\n.\nopen/a.txt\n\n");
  // The challenge is random, so this fixed answer exercises the check without being accepted.
  text_seed("daemon_lines", "locked",
            greeting + "locked\nalice AAAAAAAAAAAAAAAAAAAAAA\n" + args);
  text_seed("daemon_lines", "unknown", greeting + "nowhere\n");
}

void config_seeds() {
  text_seed("config_load", "globals",
            "motd file = /etc/motd\npid file = /run/d.pid\n"
            "socket options = SO_KEEPALIVE,TCP_NODELAY\nsyslog facility = local3\n");
  // Covers settings ahead of any section, a [global] section, a module name with a space, both
  // comment signs, and a value continued on the next line by a trailing backslash.
  text_seed("config_load", "modules",
            "# comment\nuid = nobody\n[global]\nlog file = /tmp/l\n"
            "[pub]\n  path = /srv/pub\n  comment = public files\n"
            "  read only = no\n  list = yes\n  max connections = 4\n"
            "  timeout = 600\n  hosts allow = 10.0.0.0/8 \\\n    *.example.com\n"
            "[Priv ate]\n  path = /srv/p\n  auth users = a,b\n"
            "  secrets file = /etc/s\n  strict modes = false\n"
            "  dont compress = *.gz *.zip\n  transfer logging = true\n"
            "; another comment\n  log format = %o %h %f %l\n");
}

void host_rule_seeds() {
  text_seed("host_rules", "both", "*.example.com 10.0.0.0/8\n*\n10.1.2.3\n");
  text_seed("host_rules", "masks",
            "192.168.1.0/255.255.255.0, 127.0.0.1\n0.0.0.0/0\n192.168.1.77\n");
  // The first line is empty, and /33 exceeds the 32 bits of an IPv4 address.
  text_seed("host_rules", "deny-only", "\nhost?.ex*.com 1.2.3.4/33\n1.2.3.4\n");
}

}  // namespace
}  // namespace dovex::fuzz

int main(int argc, char** argv) {
  using namespace dovex::fuzz;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_ROOT\n", argv[0]);
    return 2;
  }
  root = argv[1];
  // Each bit appears alone, then in combination: 24 sets both owner options, 63 all but relative
  // paths, 127 every option, and 255 adds the oldest accepted peer.
  for (unsigned bits : {0u, 1u, 2u, 4u, 8u, 16u, 24u, 32u, 63u, 64u, 127u, 128u, 255u})
    flist_seed(static_cast<uint8_t>(bits));
  if (!dovex::profile.earlier_release) {
    exclude_seeds();
    sums_seeds();
    token_seeds();
    token_roundtrip_seeds();
  }
  framed_seeds();
  handshake_seeds();
  daemon_seeds();
  config_seeds();
  host_rule_seeds();
  return 0;
}
