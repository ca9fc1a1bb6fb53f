// The team's stored and sent records, written byte for byte: signatures and digests are taken
// over these bytes, so every field keeps its key, its place and its form (null, or left out).
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "library/manifest.hpp"
#include "team/backup_records.hpp"
#include "team/invite.hpp"
#include "team/signatures.hpp"
#include "team/team_file.hpp"

namespace qb::team {
namespace {

// Indented by two spaces, with no newline at the end. Absent values take two forms: `last_sync_at`
// and `last_error` are written as null, while a backup key without `by` and `sig` leaves both out.
// An empty list stays as []. The signature can be a literal because the key and the signed fields
// are fixed and signing them again gives the same bytes.
constexpr std::string_view kTeamFileText =
    "{\n"
    "  \"log\": {\n"
    "    \"team\": \"t-1\",\n"
    "    \"entries\": [\n"
    "      {\n"
    "        \"team\": \"t-1\",\n"
    "        \"id\": \"t-1\",\n"
    "        \"at\": \"2025-03-04T05:06:07Z\",\n"
    "        \"by\": \"ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c\",\n"
    "        \"after\": [\n"
    "          \"a\",\n"
    "          \"b\"\n"
    "        ],\n"
    "        \"op\": \"create\",\n"
    "        \"name\": \"Crew\",\n"
    "        \"member_name\": \"Ann\",\n"
    "        \"sig\": \"yJhLShdWNZ1cM0BVpj0mL6br6ucNMhqgAVgfDM8DINT4tEDsTanpRjkRvSUxTi0ab2bn0V8DS3Df_zMCXMWbBA\"\n"
    "      }\n"
    "    ]\n"
    "  },\n"
    "  \"addrs\": {\n"
    "    \"m-a\": {\n"
    "      \"id\": \"ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c\",\n"
    "      \"addrs\": [\n"
    "        {\n"
    "          \"Relay\": \"https://relay.example/\"\n"
    "        },\n"
    "        {\n"
    "          \"Ip\": \"[::1]:4433\"\n"
    "        },\n"
    "        {\n"
    "          \"Custom\": {\n"
    "            \"id\": 7,\n"
    "            \"data\": [\n"
    "              1,\n"
    "              2\n"
    "            ]\n"
    "          }\n"
    "        }\n"
    "      ]\n"
    "    }\n"
    "  },\n"
    "  \"peers\": {\n"
    "    \"m-a\": {\n"
    "      \"last_sync_at\": \"2025-03-04T05:06:07Z\",\n"
    "      \"last_error\": null\n"
    "    },\n"
    "    \"m-b\": {\n"
    "      \"last_sync_at\": null,\n"
    "      \"last_error\": \"dial failed\"\n"
    "    }\n"
    "  },\n"
    "  \"keys\": {\n"
    "    \"k-1\": {\n"
    "      \"key\": \"key\",\n"
    "      \"created_at\": \"2025-03-04T05:06:07Z\",\n"
    "      \"excludes\": [\n"
    "        \"x\",\n"
    "        \"y\"\n"
    "      ],\n"
    "      \"generation\": 3\n"
    "    },\n"
    "    \"k-2\": {\n"
    "      \"key\": \"key2\",\n"
    "      \"created_at\": \"2025-03-05T05:06:07Z\",\n"
    "      \"excludes\": [],\n"
    "      \"generation\": 4,\n"
    "      \"by\": \"b\",\n"
    "      \"sig\": \"s\"\n"
    "    }\n"
    "  },\n"
    "  \"projects\": {\n"
    "    \"m-a\": [\n"
    "      \"p1\",\n"
    "      \"p2\"\n"
    "    ]\n"
    "  },\n"
    "  \"backup\": {\n"
    "    \"dir\": \"/backups/crew\",\n"
    "    \"last_at\": \"2025-03-04T05:06:07Z\",\n"
    "    \"last_error\": null,\n"
    "    \"last_digest\": \"d\"\n"
    "  }\n"
    "}";
// The compact layout, without spaces or newlines. The test doesn't set the episode's `space` and
// `kind`, so they come from the record's defaults, and changing a default changes these bytes.
constexpr std::string_view kSnapshotText =
    "{\"team\":\"t-1\",\"name\":\"Crew\",\"entries\":[{\"team\":\"t-1\",\"id\":\"t-1\","
    "\"at\":\"2025-03-04T05:06:07Z\","
    "\"by\":\"ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c\",\"after\":[\"a\",\"b\"],"
    "\"op\":\"create\",\"name\":\"Crew\",\"member_name\":\"Ann\","
    "\"sig\":\"yJhLShdWNZ1cM0BVpj0mL6br6ucNMhqgAVgfDM8DINT4tEDsTanpRjkRvSUxTi0ab2bn0V8DS3Df_zMCXMWbBA\"}],"
    "\"episodes\":[{\"uuid\":\"u\",\"author\":\"ann\",\"created_at\":\"2025-03-04T05:06:07Z\","
    "\"space\":\"private\",\"text\":\"kept\",\"kind\":\"note\",\"team\":\"t-1\"}]}";
// An address is written as one list of tagged values, relays first, then IP addresses, then custom
// ones, though the record holds three separate lists.
constexpr std::string_view kLinkText =
    "{\"team\":\"t-1\",\"name\":\"Crew\",\"grant\":{\"team\":\"t-1\",\"invite\":\"i-1\","
    "\"role\":\"admin\",\"expires_at\":\"2030-01-01T00:00:00Z\",\"by\":\"b\",\"sig\":\"s\"},"
    "\"addrs\":[{\"id\":\"ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c\","
    "\"addrs\":[{\"Relay\":\"https://relay.example/\"},{\"Ip\":\"[::1]:4433\"},{\"Custom\":{\"id\":7,"
    "\"data\":[1,2]}}]}]}";
// `team`, `by` and `sig` come last, after the files. The `sig` is filler text, since the manifest
// test compares bytes and verifies no signature.
constexpr std::string_view kManifestText =
    "{\"version\":1,\"collection\":\"notes\",\"title\":\"Notes\",\"author\":\"ann\","
    "\"created_at\":\"2025-03-01T09:30:00Z\",\"model\":\"minilm\",\"deleted\":false,"
    "\"files\":[{\"path\":\"a.md\","
    "\"sha256\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"size\":3,"
    "\"indexed\":true}],\"team\":\"t-1\","
    "\"by\":\"ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c\",\"sig\":\"s\"}";

// Built once from a seed of 32 bytes that are each 7, so every run has the same public key and the
// same signatures. With a generated key the literals above could never match.
const p2p::SecretKey& fixed_key() {
  static const p2p::SecretKey key = [] {
    std::array<uint8_t, 32> seed;
    seed.fill(7);
    return p2p::SecretKey::from_bytes(seed);
  }();
  return key;
}

// The other fields must be in place before signing, as the signature is taken over them; `sig`
// starts empty and is filled last. Changing a name or a time here calls for a new signature in the
// literals above.
Entry signed_entry() {
  Entry entry{"t-1", "t-1", "2025-03-04T05:06:07Z", fixed_key().public_key().to_string(), {"a", "b"},
              CreateOp{"Crew", "Ann"}, ""};
  sign_entry(entry, fixed_key());
  return entry;
}

// Holds one address of each kind, so the texts that include it show each of the tags Relay, Ip and
// Custom.
p2p::EndpointAddr sample_addr() {
  return {fixed_key().public_key(), {"https://relay.example/"}, {p2p::parse_socket_addr("[::1]:4433")}, {{7, {1, 2}}}};
}

// Takes the write function as an argument, so that snapshot, header and link share one path. The
// writer puts its output into `out`, which therefore has to be declared before it.
template <typename Record, typename Write>
std::string compact(const Record& record, Write write) {
  std::string out;
  JsonWriter w(out, JsonLayout::compact);
  write(w, record);
  return out;
}

// The given function reads one value from the cursor, and `finish` is called before that value is
// returned, so an error thrown there wins over a value that was read well.
template <typename Read>
auto read_whole(std::string_view json, Read read) {
  JsonCursor c(json);
  auto value = read(c);
  c.finish();
  return value;
}

TEST(TeamRecordBytes, TheTeamFileKeepsEveryFieldsPlaceAndForm) {
  TeamFile file;
  file.log.team = "t-1";
  file.log.entries.push_back(signed_entry());
  file.addrs["m-a"] = sample_addr();
  // The two peers have opposite gaps, so each optional field is seen once with a value and once as
  // null.
  file.peers["m-a"] = PeerStatus{"2025-03-04T05:06:07Z", std::nullopt};
  file.peers["m-b"] = PeerStatus{std::nullopt, "dial failed"};
  // k-1 has neither `by` nor `sig` and k-2 has both, which covers the left-out form and the
  // written one.
  file.keys["k-1"] = BackupKey{"key", "2025-03-04T05:06:07Z", {"x", "y"}, 3, std::nullopt, std::nullopt};
  file.keys["k-2"] = BackupKey{"key2", "2025-03-05T05:06:07Z", {}, 4, "b", "s"};
  // Given as p2, p1 but written as p1, p2: the projects come out sorted, so the order in which
  // they were added can't change the bytes.
  file.projects["m-a"] = {"p2", "p1"};
  file.backup = BackupConf{"/backups/crew", "2025-03-04T05:06:07Z", std::nullopt, "d"};
  const std::string text = write_team_file(file);
  // The literal is what pins the format. If a key were renamed in both the writer and the reader,
  // the read back below would still pass.
  EXPECT_EQ(text, std::string(kTeamFileText));
  EXPECT_EQ(read_team_file(text), file);
  // An entry read from the indented file must still verify, so the layout on disk may not affect
  // what was signed.
  EXPECT_TRUE(verify_entry(read_team_file(text).log.entries.at(0)));
}

TEST(TeamRecordBytes, BackupsAndInvitesKeepTheirBytes) {
  memory::Episode episode;
  episode.uuid = "u";
  episode.author = "ann";
  episode.created_at = "2025-03-04T05:06:07Z";
  episode.text = "kept";
  episode.team = "t-1";
  const Snapshot snapshot{"t-1", "Crew", {signed_entry()}, {episode}};
  const std::string snapshot_text = compact(snapshot, write_snapshot);
  EXPECT_EQ(snapshot_text, std::string(kSnapshotText));
  EXPECT_EQ(read_whole(snapshot_text, read_snapshot), snapshot);

  // The nonce is a text field here and goes out unchanged; the header has three fields, in the
  // order of the record.
  const BackupHeader header{"t-1", "k-1", "bm9uY2U"};
  EXPECT_EQ(compact(header, write_backup_header), R"({"team":"t-1","key":"k-1","nonce":"bm9uY2U"})");

  const Link link{"t-1", "Crew", Grant{"t-1", "i-1", Role::admin, "2030-01-01T00:00:00Z", "b", "s"}, {sample_addr()}};
  const std::string link_text = compact(link, write_link);
  EXPECT_EQ(link_text, std::string(kLinkText));
  EXPECT_EQ(read_whole(link_text, read_link), link);
}

TEST(TeamRecordBytes, ASignedManifestKeepsItsBytes) {
  library::Manifest m{1, "notes", "Notes", "ann", "2025-03-01T09:30:00Z", "minilm", false,
                      {{"a.md", std::string(64, 'a'), 3, true}}, "t-1", std::nullopt, std::nullopt};
  m.by = fixed_key().public_key().to_string();
  m.sig = "s";
  const std::string text = library::manifest_text(m);
  EXPECT_EQ(text, std::string(kManifestText));
  EXPECT_EQ(library::read_manifest_text(text), m);
  // A manifest read from text must give the same bytes to sign as the one in memory; otherwise a
  // signature made before writing would no longer hold after reading.
  EXPECT_EQ(library::manifest_bytes_to_sign(library::read_manifest_text(text)), library::manifest_bytes_to_sign(m));
}

}  // namespace
}  // namespace qb::team
