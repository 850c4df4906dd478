// Where messages go, how long they may be, and how text from the peer is
// made safe to print.
#include "io/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "io/io.h"
#include "profile.h"
#include "tests/support/fresh_state.h"
#include "tests/support/sock_pair.h"
#include "util/limits.h"
#include "util/message.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex {
namespace {

struct captured {
  std::string out;
  std::string err;
};

// Runs `body` with standard output and standard error captured.
template <class F>
captured capture(F body) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  body();
  captured c;
  c.err = testing::internal::GetCapturedStderr();
  c.out = testing::internal::GetCapturedStdout();
  return c;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
  }
  void TearDown() override { reset_process_state(); }
};

TEST_F(LogTest, MessagesGoToTheTerminalStreamOfTheirKind) {
  struct {
    const char* what;
    log_kind kind;
    int quiet;
    bool server;
    const char* out;
    const char* err;
  } cases[] = {
      {"client error", KIND_ERROR, 0, false, "", "m\n"},
      {"client info", KIND_INFO, 0, false, "m\n", ""},
      {"quiet client info", KIND_INFO, 1, false, "", ""},
      {"quiet client error", KIND_ERROR, 1, false, "", "m\n"},
      {"client log line", KIND_LOG, 0, false, "", ""},
      // Without framing a server's standard output is the connection.
      {"unframed server info", KIND_INFO, 0, true, "", "m\n"},
      {"unframed server error", KIND_ERROR, 0, true, "", "m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    opt.quiet = c.quiet;
    run.am_server = c.server;
    captured got = capture([&] { rprintf(c.kind, "%s\n", "m"); });
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

// With framed output on, a server's message goes to its client in a frame;
// the earlier release frames only a daemon's messages, and any other
// server writes them to its own standard error.
TEST_F(LogTest, FramedMessagesOfAServer) {
  const std::string frame = std::string("\x02\x00\x00\x08", 4) + "m\n";
  struct {
    bool daemon;
    bool framed;  // else on standard error
  } cases[] = {{false, !profile.earlier_release}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.daemon ? "daemon" : "server");
    reset_process_state();
    run.am_server = true;
    run.am_daemon = c.daemon;
    sock_pair p;
    io_start_multiplex_out(p.a);
    captured got = capture([&] {
      rprintf(KIND_ERROR, "m\n");
      io_flush();
    });
    p.close_a();
    std::string wire;
    char buf[64];
    for (ssize_t n; (n = read(p.b, buf, sizeof buf)) > 0;)
      wire.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(wire, c.framed ? frame : "");
    EXPECT_EQ(got.err, c.framed ? "" : "m\n");
  }
}

// Text from the peer is cut the same way.
TEST_F(LogTest, OverlongMessageIsCutKeepingItsFinalNewline) {
  const std::string a1022(1022, 'a'), a1023(1023, 'a');
  struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {a1022 + "\n", a1022 + "\n"},  // exactly the limit
      {a1023, a1023},
      {a1023 + "\n", a1022 + "\n"},
      {std::string(5000, 'a') + "\n", a1022 + "\n"},
      {std::string(5000, 'a'), a1023},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    captured got = capture([&] { rprintf(KIND_ERROR, "%s", c.text.c_str()); });
    EXPECT_EQ(got.err, c.shown);
    got = capture([&] { report_peer_text(KIND_ERROR, "%s", c.text.c_str()); });
    EXPECT_EQ(got.err, c.shown) << "peer text";
  }
}

TEST_F(LogTest, PeerTextHasControlCharactersEscaped) {
  struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"a\x01"
       "b\n",
       "a\\#001b\n"},
      {"col\tumn\n", "col\tumn\n"},
      {"two\nlines\n", "two\\#012lines\n"},
      {"\x1b[31mred\n", "\\#033[31mred\n"},
      {"cr\r\n", "cr\\#015\n"},
      {"del\x7f", "del\\#177"},
      {"caf\xc3\xa9\n", "caf\xc3\xa9\n"},
      {"no newline", "no newline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    captured got = capture(
        [&] { rwrite_from_peer(KIND_ERROR, c.text.data(), c.text.size()); });
    EXPECT_EQ(got.err, c.shown);
    EXPECT_EQ(got.out, "");
    got = capture([&] { report_peer_text(KIND_ERROR, "%s", c.text.c_str()); });
    EXPECT_EQ(got.err, c.shown) << "formatted";
  }
}

// A server sends such a message to its client in one frame, and the client
// ends the transfer on a frame longer than a message: the cut counts the
// escapes, and never splits one.
TEST_F(LogTest, EscapedPeerTextIsCutToOneMessage) {
  const std::string a1020(1020, 'a'), esc = "\\#001";
  std::string escapes204;
  for (int i = 0; i < 204; ++i)
    escapes204 += esc;
  struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {a1020 + "\x01\n", a1020 + "\n"},
      {std::string(1017, 'a') + "\x01\n", std::string(1017, 'a') + esc + "\n"},
      {std::string(300, '\x01') + "\n", escapes204 + "\n"},
      {std::string(300, '\x01'), escapes204},
      {std::string(1018, 'a') + "\x01", std::string(1018, 'a') + esc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    captured got =
        capture([&] { report_peer_text(KIND_ERROR, "%s", c.text.c_str()); });
    EXPECT_EQ(got.err, c.shown);
    EXPECT_LE(got.err.size(), max_message);
  }
}

}  // namespace
}  // namespace dovex
