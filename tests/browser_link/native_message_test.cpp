// Native messages over a real pipe: lengths at and past the limit, short input, the exact
// bytes of a status report, and the host-name rule.
#include "browser_link/native_message.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/fs/fd.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::browser_link {
namespace {

using testing::error_chain_of;
using testing::error_of;

std::string nm_length_le(uint32_t n) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return out;
}

// A pipe whose write end is fed `bytes` by a thread and then closed.
struct NmFedPipe {
  UniqueFd read_end;
  std::thread writer;
  explicit NmFedPipe(std::string bytes) {
    // The reader may stop before the end: the writer then gets EPIPE, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = UniqueFd(fds[0]);
    writer = std::thread([w = fds[1], bytes = std::move(bytes)] {
      try {
        write_all(w, bytes, "");
      } catch (const Error&) {
        // The reader stopped early; the test checks what it saw.
      }
      ::close(w);
    });
  }
  ~NmFedPipe() {
    read_end.reset();
    writer.join();
  }
};

TEST(NativeMessage, ReadsOneMessageAfterAnother) {
  NmFedPipe pipe(nm_length_le(2) + "{}" + nm_length_le(13) + " [1, \"two\"] \n" + "\x05\0");
  EXPECT_EQ(read_native_message(pipe.read_end.get()), Json::object());
  EXPECT_EQ(read_native_message(pipe.read_end.get()), Json::parse(R"([1,"two"])"));
  // Two bytes of a length field, then the end: the end of input, not an error.
  EXPECT_EQ(read_native_message(pipe.read_end.get()), std::nullopt);
}

TEST(NativeMessage, LengthLimitAndBadBodies) {
  // Exactly 1 MiB is accepted.
  std::string body = "\"" + std::string(kNativeMessageLimit - 2, 'x') + "\"";
  {
    NmFedPipe pipe(nm_length_le(kNativeMessageLimit) + body);
    auto value = read_native_message(pipe.read_end.get());
    ASSERT_TRUE(value && value->is_string());
    EXPECT_EQ(value->get_ref<const std::string&>().size(), kNativeMessageLimit - 2);
  }
  struct Case {
    std::string input, chain;
  };
  const Case cases[] = {
      {nm_length_le(kNativeMessageLimit + 1) + body + "x", "message of 1048577 bytes is too large"},
      {nm_length_le(0xffffffff), "message of 4294967295 bytes is too large"},
      {nm_length_le(0), "message is not JSON: EOF while parsing a value at line 1 column 0"},
      {nm_length_le(4) + "{} x", "message is not JSON: trailing characters at line 1 column 4"},
      {nm_length_le(10) + "{}", "the message ended before its announced length"},
  };
  for (const auto& c : cases) {
    NmFedPipe pipe(c.input);
    EXPECT_EQ(error_chain_of([&] { read_native_message(pipe.read_end.get()); }), c.chain) << c.chain;
  }
}

TEST(NativeMessage, AnnouncedLengthAloneCostsNoMemory) {
  // Ten bytes under an announced 1 MiB cost what ten bytes under an announced twelve cost: the
  // reader never holds a buffer of the announced size.
  auto peak_kb = [](uint32_t announced) {
    return testing::child_peak_extra_kb([announced] {
      NmFedPipe pipe(nm_length_le(announced) + "\"01234567\"");
      std::string error = error_of([&] { read_native_message(pipe.read_end.get()); });
      return error == "the message ended before its announced length";
    });
  };
  long small = peak_kb(12), announced = peak_kb(kNativeMessageLimit);
  ASSERT_GE(small, 0);
  ASSERT_GE(announced, 0);
  // Holding the announced size would add about 1024 KiB; the thread and page noise of the
  // forked child stays well under half of that.
  EXPECT_LT(announced - small, 512);
}

TEST(NativeMessage, WritesStatusReportsByteForByte) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  write_native_message(w.get(), status_message("up", "h"));
  write_native_message(w.get(), status_message("error", "", "unknown extension"));
  w.reset();
  std::string got(4096, '\0');
  size_t total = 0;
  for (ssize_t n; (n = ::read(r.get(), got.data() + total, got.size() - total)) > 0;) total += static_cast<size_t>(n);
  got.resize(total);
  EXPECT_EQ(got, std::string("\x29\0\0\0", 4) + R"({"host":"h","state":"up","type":"status"})" +
                     std::string("\x47\0\0\0", 4) +
                     R"({"error":"unknown extension","host":"","state":"error","type":"status"})");
  // A closed reader: the write fails with the system's error.
  ::signal(SIGPIPE, SIG_IGN);
  int again[2];
  ASSERT_EQ(::pipe2(again, O_CLOEXEC), 0);
  ::close(again[0]);
  UniqueFd dead(again[1]);
  EXPECT_EQ(error_of([&] { write_native_message(dead.get(), status_message("off", "")); }), "Broken pipe (os error 32)");
}

TEST(NativeMessage, HostNameRule) {
  for (const std::string& ok : std::vector<std::string>{"h", "example.com", "192.0.2.7", "dev@build-3.example", "[fe80::1%eth0]", "user_1@[::1]",
                         std::string(255, 'a')})
    EXPECT_TRUE(is_host_name(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"", "-oProxyCommand=x", "a b", "a;b", "a/b", "a,b", "\"a\"", "a\tb", "h\xc3\xa9",
                          std::string(256, 'a')})
    EXPECT_FALSE(is_host_name(bad)) << bad;
}

}  // namespace
}  // namespace qb::browser_link
