// Round trips through real tools: the terminal drawing and the SVG picture of a pairing code and
// of a team invite link, read back by zbarimg (zbar-tools), the SVG rasterised by rsvg-convert
// (librsvg2-bin). scripts/setup installs both; a missing tool fails these tests.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/qr/render.hpp"
#include "platform/qr/symbol.hpp"
#include "platform/qr/terminal_picture.hpp"
#include "testing/testing.hpp"

namespace qb::qr {
namespace {

using ::qb::testing::run_process;
using ::qb::testing::TempDir;

std::string base64url(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.find('\0'));
  return out;
}

std::string hex_of(unsigned seed, size_t digits) {
  std::string out;
  for (size_t i = 0; i < digits; ++i) out += "0123456789abcdef"[(seed * 2654435761u + i * 40503u) % 16];
  return out;
}

// A pairing code as `qb sync pair` shows it: "qb1." and the invite's JSON in base64url.
std::string pairing_code() {
  OrderedJson invite = {
      {"addr",
       {{"id", hex_of(1, 64)},
        {"addrs",
         {{{"Relay", "https://euw1-1.relay.quillbarrow.example./"}},
          {{"Ip", "192.168.178.23:41641"}},
          {{"Ip", "[2001:db8:85a3::8a2e:370:7334]:41641"}}}}}},
      {"token", hex_of(2, 32)},
      {"name", "Ada's workstation"},
      {"relay_token", "rt_4f1c0a9e2b7d5c3a"},
  };
  const std::string json = invite.dump();
  EXPECT_GT(json.size(), 280u);
  return "qb1." + base64url(json);
}

// A team invite link carrying the inviter's and three teammates' addresses.
std::string team_link() {
  OrderedJson addrs = OrderedJson::array();
  for (unsigned i = 0; i < 4; ++i) {
    addrs.push_back({{"id", hex_of(10 + i, 64)},
                     {"addrs",
                      {{{"Relay", "https://use" + std::to_string(i + 1) + "-1.relay.quillbarrow.example./"}},
                       {{"Ip", "10.20." + std::to_string(i) + ".17:5" + std::to_string(1000 + i)}},
                       {{"Ip", "[2001:db8:4006:80" + std::to_string(i) + "::200e]:5" + std::to_string(1000 + i)}},
                       {{"Ip", "203.0.113." + std::to_string(40 + i) + ":5" + std::to_string(1000 + i)}}}}});
  }
  const std::string team = "6f1d2c3b-8a7e-4f60-9b1c-2d3e4f5a6b7c";
  OrderedJson link = {
      {"team", team},
      {"name", "Platform crew"},
      {"grant",
       {{"team", team},
        {"invite", "0b9e6f2a-1c3d-4e5f-8a9b-7c6d5e4f3a2b"},
        {"role", "member"},
        {"expires_at", "2026-11-08T09:30:00Z"},
        {"by", hex_of(10, 64)},
        {"sig", base64url(std::string(64, '\x5a'))}}},
      {"addrs", addrs},
  };
  return "qb://team/" + base64url(link.dump());
}

// Runs a test tool; its absence fails the test with what to install.
::qb::testing::ProcessResult run_tool(const std::vector<std::string>& argv, const std::string& package) {
  try {
    return run_process(argv);
  } catch (const std::exception& e) {
    ADD_FAILURE() << argv[0] << " is missing (Debian package " << package << ", installed by scripts/setup): "
                  << e.what();
    return {};
  }
}

// What zbarimg reads from the image at `path` (its line end taken off).
std::string scan(const std::filesystem::path& path) {
  const auto result = run_tool({"zbarimg", "--quiet", "--raw", path.string()}, "zbar-tools");
  EXPECT_EQ(result.status, 0) << result.err;
  std::string text = result.out;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A binary PBM of the terminal drawing, each module `scale` pixels square.
void write_pbm(const std::filesystem::path& path, const std::vector<std::string>& rows, int scale) {
  const size_t width = rows.at(0).size() * scale;
  std::string image = "P4\n" + std::to_string(width) + " " + std::to_string(rows.size() * scale) + "\n";
  for (const auto& row : rows) {
    std::string line((width + 7) / 8, '\0');
    for (size_t x = 0; x < width; ++x) {
      if (row[x / scale] == '#') line[x / 8] = static_cast<char>(line[x / 8] | (0x80 >> (x % 8)));
    }
    for (int i = 0; i < scale; ++i) image += line;
  }
  ::qb::testing::write_file(path, image);
}

struct Sample {
  const char* name;
  std::string text;
};

std::vector<Sample> samples() { return {{"pairing code", pairing_code()}, {"team link", team_link()}}; }

TEST(QrScan, TerminalTextReadsBack) {
  TempDir dir;
  for (const auto& sample : samples()) {
    const Symbol symbol = encode(sample.text, Level::M);
    SCOPED_TRACE(::testing::Message() << sample.name << ", " << sample.text.size() << " bytes, version "
                                      << symbol.version);
    const auto path = dir / "terminal.pbm";
    write_pbm(path, ::qb::testing::terminal_picture(terminal_text(symbol)), 4);
    EXPECT_EQ(scan(path), sample.text);
  }
}

TEST(QrScan, SvgReadsBack) {
  TempDir dir;
  for (const auto& sample : samples()) {
    const Symbol symbol = encode(sample.text, Level::M);
    SCOPED_TRACE(::testing::Message() << sample.name << ", " << sample.text.size() << " bytes, version "
                                      << symbol.version);
    ::qb::testing::write_file(dir / "code.svg", svg(symbol));
    const auto png = dir / "code.png";
    const auto converted = run_tool({"rsvg-convert", "-o", png.string(), (dir / "code.svg").string()}, "librsvg2-bin");
    ASSERT_EQ(converted.status, 0) << converted.err;
    EXPECT_EQ(scan(png), sample.text);
  }
}

}  // namespace
}  // namespace qb::qr
