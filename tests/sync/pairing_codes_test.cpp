// Pairing codes and the pair messages: what they are written as, and their strict readers.
#include <gtest/gtest.h>

#include <sodium.h>

#include <fstream>

#include "p2p/identity.hpp"
#include "platform/error.hpp"
#include "sync/devices.hpp"
#include "sync/invite.hpp"
#include "sync/pair_messages.hpp"
#include "sync/qr_image.hpp"
#include "testing/testing.hpp"

namespace qb::sync {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

// The key bytes are fixed, so each call gives the same endpoint id and two samples with equal
// relay tokens compare equal. The temporary vector behind the span lives until the end of the full
// expression, long enough for from_bytes to read it.
Invite sample(std::optional<std::string> relay_token = std::nullopt) {
  Invite invite;
  invite.addr.id = p2p::SecretKey::from_bytes(std::span<const uint8_t, 32>(std::vector<uint8_t>(32, 7).data(), 32))
                       .public_key();
  invite.addr.relay_urls = {"https://relay.example.net/"};
  invite.addr.ip_addrs = {p2p::parse_socket_addr("192.168.1.20:50123"), p2p::parse_socket_addr("[::1]:7")};
  invite.token = kToken;
  // The quotes must come out escaped in the JSON and the check mark as plain UTF-8, so this name
  // exercises both.
  invite.name = "laptop \"blue\" ✓";
  invite.relay_token = std::move(relay_token);
  return invite;
}

std::string b64url(const std::string& bytes) {
  // The libsodium length counts a terminating NUL: one input byte gives 3, for two characters and
  // the NUL.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // Drops that NUL, which would otherwise become part of the code under test.
  out.pop_back();
  return out;
}

// Undoes only the transport layer, so tests can compare the exact JSON text. The code must have at
// least the four characters of its prefix, or the unsigned subtraction below wraps.
std::string decoded_json(const std::string& code) {
  std::string bin(code.size(), '\0');
  size_t len = 0;
  // With no ignore set and no end pointer, libsodium fails on any character outside the alphabet
  // instead of stopping there quietly. The buffer is large enough because decoding turns four
  // characters into three bytes.
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(), code.data() + 4,
                              code.size() - 4, nullptr, &len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
            0);
  bin.resize(len);
  return bin;
}

// "message" or "message: cause: ..." of what `f` throws; "" when it does not.
template <typename F>
std::string thrown_text(F f) {
  // Only Error is caught; another exception type escapes and fails the test. Since the refusal
  // tables expect non-empty texts, a reader that wrongly accepts its input shows up as a mismatch
  // with "".
  try {
    f();
  } catch (const Error& e) {
    return e.chain_text();
  }
  return "";
}

TEST(PairingCode, WritesCompactJsonInFieldOrderAndReadsBack) {
  const Invite invite = sample();
  const std::string code = encode_invite(invite);
  // An assertion rather than an expectation, because decoded_json skips these four characters
  // without looking at them.
  ASSERT_EQ(code.substr(0, 4), "qb1.");
  EXPECT_EQ(code.find_first_of("+/=", 4), std::string::npos);
  const std::string json = decoded_json(code);
  EXPECT_EQ(json, "{\"addr\":{\"id\":\"" + invite.addr.id.to_string() +
                      "\",\"addrs\":[{\"Relay\":\"https://relay.example.net/\"},{\"Ip\":\"192.168.1.20:50123\"},"
                      "{\"Ip\":\"[::1]:7\"}]},\"token\":\"" +
                      kToken + "\",\"name\":\"laptop \\\"blue\\\" ✓\"}");
  // 4·⌊n/3⌋ characters plus 0, 2 or 3.
  const size_t n = json.size();
  // Indexed by the bytes left over after whole groups of three: one byte (8 bits) needs two
  // characters, two bytes (16 bits) need three. For n = 10 that is 4·3 + 2 = 14.
  const size_t extra[3] = {0, 2, 3};
  EXPECT_EQ(code.size() - 4, 4 * (n / 3) + extra[n % 3]);
  EXPECT_EQ(decode_invite(code), invite);

  // An absent relay token leaves its key out altogether, as the full text above shows; a present
  // one is written as the last field.
  const Invite with_relay = sample("s3cret");
  EXPECT_TRUE(decoded_json(encode_invite(with_relay)).ends_with(",\"relay_token\":\"s3cret\"}"));
  EXPECT_EQ(decode_invite(encode_invite(with_relay)), with_relay);
}

TEST(PairingCode, ReadsPastedFormsAndRefusesDamagedOnes) {
  const Invite invite = sample();
  const std::string code = encode_invite(invite);
  const std::string body = code.substr(4);
  // Forms that read as the invite.
  for (const std::string& text : {code, "  " + code + "\r\n", "\u00a0" + code, "wm1." + body,
                                  "https://qb.example/#pair=" + code, "x#pair=junk#pair=" + code}) {
    // Surrounding white space, including a no-break space, is ignored, and "wm1." works as a
    // prefix too. In a link the text after the last "#pair=" counts: taking the first would give
    // "junk#pair=…".
    EXPECT_EQ(decode_invite(text), invite) << text;
  }
  const std::string id = invite.addr.id.to_string();
  // The smallest address that reads: an id and an empty list. Expected columns are built from its
  // size, so they don't depend on the length of the id.
  const std::string addr = "{\"id\":\"" + id + "\",\"addrs\":[]}";
  // Wraps any JSON in a well-formed code, so a failure comes from the record reader and not from
  // the prefix or base64 checks.
  auto code_of = [](const std::string& json) { return "qb1." + b64url(json); };
  struct Case {
    std::string text;
    std::string error;
  };
  // Base64 positions count from after the prefix, so the space put in at index 10 is byte 10. In
  // "AB", B is 000001 and its low four bits belong to no byte, hence the refusal. JSON columns
  // count from 1 and point at the character where the fault is noticed: a missing token is seen at
  // the closing brace, 8 characters before the address plus 12 after it, giving size + 20. A fault
  // inside the address is reported at column 8, just before the nested value.
  const std::vector<Case> cases = {
      {"", "not a pairing code"},
      {"qb1", "not a pairing code"},
      {"QB1." + body, "not a pairing code"},
      {"https://qb.example/#pair=", "not a pairing code"},
      {code + "=", "pairing code is damaged: invalid base64url at byte " + std::to_string(body.size())},
      {"qb1." + body.substr(0, 10) + " " + body.substr(10), "pairing code is damaged: invalid base64url at byte 10"},
      {"qb1.A", "pairing code is damaged: invalid base64url at byte 1"},
      {"qb1.AB", "pairing code is damaged: invalid base64url at byte 2"},  // unused bits set
      {code_of("{\"addr\":" + addr + ",\"name\":\"n\"}"),
       "pairing code is damaged: missing field `token` at line 1 column " +
           std::to_string(addr.size() + 20)},
      {code_of("{\"token\":\"t\",\"name\":\"n\"}"), "pairing code is damaged: missing field `addr` at line 1 column 24"},
      {code_of("{\"addr\":" + addr + ",\"token\":\"t\",\"token\":\"u\",\"name\":\"n\"}"),
       "pairing code is damaged: duplicate field `token` at line 1 column " + std::to_string(addr.size() + 28)},
      {code_of("{\"addr\":" + addr + ",\"token\":\"t\",\"name\":\"n\"} x"),
       "pairing code is damaged: trailing characters at line 1 column " + std::to_string(addr.size() + 34)},
      {code_of("[" + addr + ",\"t\"]"),
       "pairing code is damaged: invalid length 2, expected struct Invite with 4 elements at line 1 column " +
           std::to_string(addr.size() + 6)},
      {code_of("\"text\""), "pairing code is damaged: invalid type: string \"text\", expected struct Invite at line 1 column 6"},
      {code_of("{\"addr\":{\"id\":\"" + id + "\"},\"token\":\"t\",\"name\":\"n\"}"),
       "pairing code is damaged: invalid endpoint address: missing field `addrs` at line 1 column 8"},
  };
  // The whole chain is compared, so both the general message and its cause are fixed by the table.
  for (const auto& c : cases) EXPECT_EQ(thrown_text([&] { decode_invite(c.text); }), c.error) << c.text;

  // Forms of the record that read: any key order, unknown keys, null or absent relay token, the
  // array form with or without its last field, white space after the value.
  Invite bare{p2p::EndpointAddr{p2p::parse_endpoint_id(id), {}, {}, {}}, "t", "n", std::nullopt};
  // Differs from bare in the relay token alone, so the table tells a token that was read from one
  // that was null or left out.
  Invite relayed = bare;
  relayed.relay_token = "r";
  struct Good {
    std::string json;
    Invite invite;
  };
  // The array form may omit only its last element: three elements read here, while two are refused
  // in the table above.
  const std::vector<Good> good = {
      {"{\"name\":\"n\",\"token\":\"t\",\"addr\":" + addr + "}", bare},
      {"{\"addr\":" + addr + ",\"token\":\"t\",\"name\":\"n\",\"relay_token\":null,\"newer\":[1]}", bare},
      {"{\"addr\":" + addr + ",\"token\":\"t\",\"name\":\"n\",\"relay_token\":\"r\"} \n\t", relayed},
      {"[" + addr + ",\"t\",\"n\"]", bare},
      {"[" + addr + ",\"t\",\"n\",null]", bare},
      {"[" + addr + ",\"t\",\"n\",\"r\"]", relayed},
  };
  for (const auto& g : good) EXPECT_EQ(decode_invite(code_of(g.json)), g.invite) << g.json;
}

TEST(PairingCode, LinkTrimsTheBase) {
  const Invite invite = sample();
  const std::string code = encode_invite(invite);
  // The newline follows the slashes, so white space has to go before the slashes can be trimmed.
  // Exactly one slash then stands before the fragment, whether the base had three or none.
  EXPECT_EQ(pairing_link(invite, "  https://qb.example/app///\n"), "https://qb.example/app/#pair=" + code);
  EXPECT_EQ(pairing_link(invite, "https://qb.example/app"), "https://qb.example/app/#pair=" + code);
  EXPECT_EQ(decode_invite(pairing_link(invite, "https://qb.example")), invite);
}

TEST(PairingCode, TerminalQrReadsBackWithZbar) {
  const Invite invite = sample("relay-token");
  const std::string qr = pairing_qr(invite);
  // A final newline would also make the count below end with an extra line of width 0.
  EXPECT_FALSE(qr.ends_with("\n"));
  // Every line as wide as the symbol plus the quiet zones; ⌈(width + 8) / 2⌉ lines.
  std::vector<size_t> widths;
  size_t chars = 0;
  for (size_t i = 0; i < qr.size();) {
    if (qr[i] == '\n') {
      widths.push_back(chars), chars = 0, ++i;
      continue;
    }
    // Widths are in characters, not bytes: a space is one byte, and the block glyphs are three
    // bytes each in UTF-8.
    i += qr[i] == ' ' ? 1 : 3;
    ++chars;
  }
  // The last line has no newline to close it, so it is added here.
  widths.push_back(chars);
  const size_t side = widths[0];
  // A QR symbol is 17 + 4·version modules wide, and the quiet zones add 4 on each side. Version 3
  // gives 29 + 8 = 37, and 37 − 25 = 12 divides by 4.
  EXPECT_EQ((side - 8 - 17) % 4, 0u);
  // Each text line shows two module rows. The side is odd, so the last line is half used: 37 rows
  // take 19 lines.
  EXPECT_EQ(widths.size(), (side + 1) / 2);
  for (size_t w : widths) EXPECT_EQ(w, side);

  qb::testing::TempDir dir;
  qb::testing::write_file(dir.path() / "qr.pgm", testing::terminal_qr_to_pgm(qr));
  // An independent decoder reads the picture, so an encoder mistake can't cancel itself out. With
  // --raw, zbarimg prints the payload without a type prefix, followed by a newline.
  auto read = qb::testing::run_process({"zbarimg", "-q", "--raw", (dir.path() / "qr.pgm").string()});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, encode_invite(invite) + "\n");
}

TEST(PairingCode, SvgOfCodeAndLinkReadBackWithZbar) {
  const Invite invite = sample();
  struct Case {
    std::string svg, expected;
  };
  // The link's base has a trailing slash and space while the expected one has neither, so the
  // picture must hold the trimmed link.
  for (const auto& c : {Case{pairing_qr_svg(invite), encode_invite(invite)},
                        Case{pairing_link_qr_svg(invite, "http://127.0.0.1:9/ "), pairing_link(invite, "http://127.0.0.1:9")}}) {
    EXPECT_EQ(testing::svg_qr_text(c.svg), c.expected + "\n");
  }
}

TEST(PairMessages, WrittenCompactInFieldOrder) {
  EXPECT_EQ(write_pair_request({"tok", "desk \"2\"", true}), R"({"token":"tok","name":"desk \"2\"","session_only":true})");
  EXPECT_EQ(write_pair_request({"tok", "desk", false}), R"({"token":"tok","name":"desk","session_only":false})");
  // Unlike the invite's relay token, an absent error is written out as null.
  EXPECT_EQ(write_pair_reply({true, "laptop", std::nullopt}), R"({"ok":true,"name":"laptop","error":null})");
  EXPECT_EQ(write_pair_reply({false, "laptop", "no"}), R"({"ok":false,"name":"laptop","error":"no"})");
}

TEST(PairMessages, RequestReaderTable) {
  struct Case {
    std::string json;
    // Set when the JSON must read as this value; empty when the reader must throw the text in
    // error.
    std::optional<PairRequest> read;
    std::string error;
  };
  // session_only may be missing in both forms and then reads as false, though the length message
  // still speaks of 3 elements. With both required fields missing, token is the one named. Columns
  // again mark where the fault is noticed: the 13 characters of the cut-off object end at column
  // 13.
  const std::vector<Case> cases = {
      {R"({"token":"t","name":"n","session_only":true})", PairRequest{"t", "n", true}, ""},
      {R"({"name":"n","token":"t"})", PairRequest{"t", "n", false}, ""},
      {"{\"token\":\"t\",\"name\":\"n\",\"newer\":{\"x\":1}}\n", PairRequest{"t", "n", false}, ""},
      {R"(["t","n"])", PairRequest{"t", "n", false}, ""},
      {R"(["t","n",true])", PairRequest{"t", "n", true}, ""},
      {R"(["t"])", std::nullopt, "invalid length 1, expected struct PairRequest with 3 elements at line 1 column 5"},
      {R"(["t","n",true,1])", std::nullopt, "invalid length 4, expected fewer elements in array at line 1 column 16"},
      {R"({"name":"n"})", std::nullopt, "missing field `token` at line 1 column 12"},
      {R"({"token":"t"})", std::nullopt, "missing field `name` at line 1 column 13"},
      {R"({})", std::nullopt, "missing field `token` at line 1 column 2"},
      {R"({"token":"t","name":"n","name":"m"})", std::nullopt, "duplicate field `name` at line 1 column 30"},
      {R"({"token":5,"name":"n"})", std::nullopt, "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"token":"t","name":"n","session_only":"yes"})", std::nullopt,
       "invalid type: string \"yes\", expected a boolean at line 1 column 44"},
      {R"({"token":"t","name":"n"}{"token":"u"})", std::nullopt, "trailing characters at line 1 column 25"},
      {R"({"token":"t",)", std::nullopt, "EOF while parsing an object at line 1 column 13"},
      {"7", std::nullopt, "invalid type: integer `7`, expected struct PairRequest at line 1 column 1"},
  };
  for (const auto& c : cases) {
    if (c.read) {
      EXPECT_EQ(read_pair_request(c.json), *c.read) << c.json;
    } else {
      EXPECT_EQ(thrown_text([&] { read_pair_request(c.json); }), c.error) << c.json;
    }
  }
}

TEST(PairMessages, ReplyReaderTable) {
  struct Case {
    std::string json;
    std::optional<PairReply> read;
    std::string error;
  };
  // The error may be missing from an object but not from an array: two elements are refused here,
  // where the request reader takes its short form.
  const std::vector<Case> cases = {
      {R"({"ok":true,"name":"n","error":null})", PairReply{true, "n", std::nullopt}, ""},
      {R"({"name":"n","ok":true})", PairReply{true, "n", std::nullopt}, ""},
      {R"({"ok":false,"name":"n","error":"used","x":0} )", PairReply{false, "n", "used"}, ""},
      {R"([false,"n","used"])", PairReply{false, "n", "used"}, ""},
      {R"([true,"n",null])", PairReply{true, "n", std::nullopt}, ""},
      {R"([true,"n"])", std::nullopt, "invalid length 2, expected struct PairReply with 3 elements at line 1 column 10"},
      {R"({"name":"n"})", std::nullopt, "missing field `ok` at line 1 column 12"},
      {R"({"ok":true})", std::nullopt, "missing field `name` at line 1 column 11"},
      {R"({"ok":true,"ok":false,"name":"n"})", std::nullopt, "duplicate field `ok` at line 1 column 15"},
      {R"({"ok":"true","name":"n"})", std::nullopt, "invalid type: string \"true\", expected a boolean at line 1 column 12"},
      {R"({"ok":true,"name":"n"} [])", std::nullopt, "trailing characters at line 1 column 24"},
  };
  for (const auto& c : cases) {
    if (c.read) {
      EXPECT_EQ(read_pair_reply(c.json), *c.read) << c.json;
    } else {
      EXPECT_EQ(thrown_text([&] { read_pair_reply(c.json); }), c.error) << c.json;
    }
  }
}

TEST(PairMessages, DeviceRowJsonKeysSortedAndNulls) {
  // An empty added_at stays an empty string in the JSON; only the three optional fields become
  // null.
  DeviceRow own{"aa", "laptop", true, "", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(to_json(own).dump(),
            R"({"added_at":"","id":"aa","last_error":null,"last_sync_at":null,"name":"laptop","revoked_at":null,"this_device":true})");
  // The initializer follows the struct's order, with revoked_at before last_sync_at. Both are
  // optional strings, so swapping them would still compile; the differing times here expose it.
  DeviceRow other{"bb", "desk", false, "2026-03-01T09:30:05.250+00:00", "2026-03-02T10:00:00+00:00",
                  "2026-03-01T09:31:00+00:00", "sync timed out"};
  // Keys come out alphabetically, not in struct order, and times pass through unchanged, with or
  // without a fraction of a second.
  EXPECT_EQ(to_json(other).dump(),
            R"({"added_at":"2026-03-01T09:30:05.250+00:00","id":"bb","last_error":"sync timed out","last_sync_at":"2026-03-01T09:31:00+00:00","name":"desk","revoked_at":"2026-03-02T10:00:00+00:00","this_device":false})");
}

}  // namespace
}  // namespace qb::sync
