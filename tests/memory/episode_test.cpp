// The episode and procedure records in their JSON forms, and the shell-line helpers.
#include <gtest/gtest.h>

#include "memory/episode.hpp"
#include "memory/memory_test_support.hpp"
#include "memory/text/episode_text.hpp"

namespace qb::memory::test {
namespace {

// Sets just the members that a record must have. Kind stays at its default, which the first test
// shows to be "note", and every optional member is absent.
Episode base() {
  Episode e;
  e.uuid = "u";
  e.author = "a";
  e.created_at = "t";
  e.space = Space::team;
  e.text = "x";
  return e;
}

TEST(Episode, MinimalForm) {
  Episode e = base();
  // Comparing text rather than parsed values also fixes the order of the members. Absent optional
  // members are left out, but kind is written even at its default.
  EXPECT_EQ(episode_json(e), R"({"uuid":"u","author":"a","created_at":"t","space":"team","text":"x","kind":"note"})");
  EXPECT_EQ(episode_from_json(episode_json(e)), e);
  Episode read = episode_from_json(R"({"uuid":"u","author":"a","created_at":"t","space":"private","text":"x"})");
  EXPECT_EQ(read.kind, Kind::note);
  EXPECT_EQ(read.space, Space::private_);
  EXPECT_EQ(read.project, std::nullopt);
  EXPECT_EQ(read.procedure, std::nullopt);
  // Unknown members are skipped whatever their value; null reads as absent.
  EXPECT_EQ(episode_from_json(R"({"colour":[1,{"a":2}],"uuid":"u","author":"a","created_at":"t","space":"team",)"
                              R"("text":"x","project":null,"procedure":null})"),
            e);
  // A record may also be an array in member order. Elements after the text can be missing and then
  // read as absent.
  EXPECT_EQ(episode_from_json(R"(["u","a","t","team","x"])"), e);
  // An enum value may also be an object with one member, its name, holding null.
  EXPECT_EQ(episode_from_json(R"({"uuid":"u","author":"a","created_at":"t","space":{"team":null},"text":"x"})"), e);
}

TEST(Episode, EveryOptionalCombinationRoundTrips) {
  Procedure p{"make it build", "make", "error: x", {"apt install y", "make"}, "make test"};
  // Eight bits give 256 cases, one bit for each optional member, while mask % 6 walks through the
  // kinds. Mask 130, for example, sets bits 1 and 7, so why and procedure are present, and the
  // kind is number 4.
  for (int mask = 0; mask < (1 << 8); ++mask) {
    Episode e = base();
    e.kind = static_cast<Kind>(mask % 6);
    auto opt = [&](int bit, std::optional<std::string>& field, const char* v) {
      if (mask & (1 << bit)) field = v;
    };
    opt(0, e.project, "app");
    // Present but empty must stay different from absent, so an empty string has to survive the
    // round trip.
    opt(1, e.why, "");
    opt(2, e.instead, "do \"this\"\n\ttab \x01 \u00e9");
    opt(3, e.team, "t1");
    opt(4, e.by, "pk");
    opt(5, e.sig, "sig");
    opt(6, e.agent, "codex");
    if (mask & (1 << 7)) e.procedure = p;
    std::string json = episode_json(e);
    // Absent members must be left out rather than written as null. The search works because none
    // of the values used here contains that word.
    EXPECT_EQ(json.find("null"), std::string::npos);
    EXPECT_EQ(episode_from_json(json), e) << json;
  }
}

TEST(Episode, WriterDetails) {
  Episode e = base();
  e.why = "";
  e.instead = "a\"b\\c\b\f\n\r\t\x01\x1f \u00e9";
  // An empty list of steps is still written as [], while the absent last member is left out.
  e.procedure = Procedure{"r", "f", "e", {}, std::nullopt};
  EXPECT_EQ(episode_json(e),
            R"({"uuid":"u","author":"a","created_at":"t","space":"team","text":"x","kind":"note","why":"",)"
            R"("instead":"a\"b\\c\b\f\n\r\t\u0001\u001f )"
            "\u00e9"
            R"(","procedure":{"request":"r","failed":"f","error":"e","steps":[]}})");
}

TEST(Episode, ReadErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The second case lacks both uuid and text, and the first in member order is the one reported. A
  // null kind is an error, unlike null in an optional member. Arrays need at least the 5 required
  // elements and take at most 14.
  const Case cases[] = {
      {R"({"uuid":"u","author":"a","created_at":"t","space":"team","text":"x","text":"y"})", "duplicate field `text`"},
      {R"({"author":"a","created_at":"t","space":"team"})", "missing field `uuid`"},
      {R"({"uuid":"u","author":"a","created_at":"t","space":"Team","text":"x"})",
       "unknown variant `Team`, expected `private` or `team`"},
      {R"({"uuid":"u","author":"a","created_at":"t","space":"team","text":"x","kind":"Note"})",
       "unknown variant `Note`, expected one of `worked`, `failed`, `decision`, `environment`, `note`, `procedure`"},
      {R"({"uuid":"u","author":"a","created_at":"t","space":"team","text":"x","kind":null})", "invalid type: null"},
      {R"(["u","a","t","team"])", "invalid length 4, expected struct Episode with 14 elements"},
      {R"(["u","a","t","team","x","note",null,null,null,null,null,null,null,null,1])",
       "invalid length 15, expected fewer elements in array"},
      {R"({"uuid":1,"author":"a","created_at":"t","space":"team","text":"x"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"uuid":"u","author":"a","created_at":"t","space":"team","text":"x"} x)", "trailing characters"},
      {R"("x")", "invalid type: string \"x\", expected struct Episode"},
      {R"({"uuid":"u","author":"a","created_at":"t","space":"team","text":"x","procedure":{"request":"r"}})",
       "missing field `failed`"},
  };
  for (const auto& c : cases) {
    std::string err = error_of([&] { episode_from_json(c.json); });
    EXPECT_TRUE(err.starts_with(c.error)) << c.json << "\n  got: " << err;
    EXPECT_NE(err.find(" at line 1 column "), std::string::npos) << err;
  }
}

TEST(Episode, NewEpisode) {
  Episode a = new_episode("ann", Space::team, Kind::failed, "app", "  fix the build  ");
  Episode b = new_episode("ann", Space::team, Kind::failed, std::nullopt, "x");
  EXPECT_EQ(a.text, "fix the build");
  EXPECT_NE(a.uuid, b.uuid);
  // 36 characters is the usual text form of a UUID with its four hyphens. The 20 characters of the
  // time fit a form such as 2026-01-01T00:00:00Z, which leaves no room for fractions of a second.
  EXPECT_EQ(a.uuid.size(), 36u);
  EXPECT_EQ(a.created_at.size(), 20u);
  EXPECT_TRUE(a.created_at.ends_with("Z"));
  EXPECT_EQ(a.project, "app");
  EXPECT_EQ(a.why, std::nullopt);
}

TEST(Procedure, Json) {
  // Four elements are enough, as only the fifth is optional. With three, as in the first error
  // case below, steps is missing and the read fails.
  JsonDocument d1 = JsonDocument::parse(R"(["r","f","e",["a","b"]])");
  Procedure p = procedure_from_value(d1, d1.root());
  EXPECT_EQ(p, (Procedure{"r", "f", "e", {"a", "b"}, std::nullopt}));
  EXPECT_EQ(procedure_to_json(p).dump(), R"({"request":"r","failed":"f","error":"e","steps":["a","b"]})");
  for (auto [json, error] : std::vector<std::pair<const char*, const char*>>{
           {R"(["r","f","e"])", "invalid length 3, expected struct Procedure with 5 elements"},
           {R"({"request":"r","failed":"f","error":"e","steps":[1]})", "invalid type: integer `1`, expected a string"},
           {R"({"request":"r","failed":"f","error":"e"})", "missing field `steps`"},
           {R"(5)", "invalid type: integer `5`, expected struct Procedure"}}) {
    JsonDocument d = JsonDocument::parse(json);
    std::string err = error_of([&] { procedure_from_value(d, d.root()); });
    EXPECT_TRUE(err.starts_with(error)) << json << " got " << err;
  }
}

TEST(Procedure, CheckCommands) {
  // The last command of the line decides, so "npm test && echo done" is no check. In a pipe the
  // first command counts, which lets "| tail" through. The "&" in 2>&1 must not split the line, or
  // only "1" would remain. Leading words with "=" are skipped unless they start with a dash. Names
  // are compared with case, and a path before the name is allowed.
  const std::pair<const char*, bool> cases[] = {
      {"cd web && npm test", true},
      {"npm test && echo done", false},
      {"cargo build --release 2>&1 | tail -n 20", true},
      {"cargo test || true", false},
      {"true || cargo test", true},
      {"LOG_LEVEL=debug cargo test", true},
      {"CI= make", true},
      {"=x make", true},
      {"--x=1 make", false},
      {"./gradlew build", true},
      {"/usr/bin/make", true},
      {"../mvnw verify", true},
      {"Make", false},
      {"NPM test", false},
      {"cargo", false},
      {"go", false},
      {"npm run", false},
      {"make", true},
      {"npm run test:unit", true},
      {"npm run dev", false},
      {"yarn typecheck", true},
      {"python -m pytest -x", true},
      {"python -m pip install x", false},
      {"python3 tests.py", false},
      {"bash -c \"make; npm test\"", false},
      {"make & npm test", true},
      {"", false},
      {"   ", false},
      {"make &&", false},
      {"go vet ./...", true},
      {"dotnet build", true},
      {"mix compile", true},
  };
  for (auto [line, want] : cases) EXPECT_EQ(is_check_command(line), want) << line;
  // The line is first split into commands and then the pipe is cut: "b | c" is the last command
  // and "b" is its first part. In the next check "||" separates commands, so "c" stands alone.
  EXPECT_EQ(last_command("a; b | c"), "b");
  EXPECT_EQ(last_command("a | b || c"), "c");
  // Only assignments before the command are dropped. X=3 comes after "run" and is therefore an
  // ordinary argument.
  EXPECT_EQ(command_words("A=1 B=2 run X=3 now"), (std::vector<std::string>{"run", "X=3", "now"}));
}

TEST(MemoryText, WhyInstead) {
  Episode e = base();
  e.text = "Use the cache.";
  e.why = "it was stale";
  // The text already ends with a full stop, so none is added. Without one, as in the next check,
  // it is added, and "stale!" further down keeps its own mark.
  EXPECT_EQ(text::why_instead_text(e), "Use the cache. Why it failed: it was stale");
  e.text = "Use the cache";
  EXPECT_EQ(text::why_instead_text(e), "Use the cache. Why it failed: it was stale");
  e.why = "stale!";
  e.instead = "clear it";
  EXPECT_EQ(text::why_instead_text(e), "Use the cache. Why it failed: stale! Instead: clear it");
  e.why.reset();
  EXPECT_EQ(text::why_instead_text(e), "Use the cache. Instead: clear it");
  e.text = "";
  e.why = "w";
  e.instead.reset();
  // Even an empty text gets the full stop, which is why the result starts with one.
  EXPECT_EQ(text::why_instead_text(e), ". Why it failed: w");
}

TEST(MemoryText, UploadAndSmallHelpers) {
  Episode a = base(), b = base();
  b.uuid = "v";
  // One record per line with a newline after each, the last included, so no records give an empty
  // string rather than a blank line.
  EXPECT_EQ(text::check_upload({a, b}), episode_json(a) + "\n" + episode_json(b) + "\n");
  EXPECT_EQ(text::check_upload({}), "");
  Episode p = base();
  p.uuid = "secret";
  p.space = Space::private_;
  // A single private episode stops the whole upload, even with a team episode before it, and the
  // message names it by its uuid.
  EXPECT_EQ(error_of([&] { text::check_upload({a, p}); }), "refusing to upload private episode secret");

  // Only the right quote U+2019 becomes a straight apostrophe. The left quote U+2018 stays as it
  // is.
  EXPECT_EQ(text::straight_apostrophes("it\u2019s \u2018x\u2019"), "it's \u2018x'");
  // Blocks of another type, without a type or that are not objects are skipped without an error.
  // The remaining texts are joined with nothing between them.
  std::vector<Json> blocks = {Json{{"type", "text"}, {"text", "a"}}, Json{{"type", "tool_use"}, {"id", "t"}},
                              Json{{"text", 5}}, Json("text"), Json{{"type", "text"}, {"text", "b"}}};
  EXPECT_EQ(text::content_text(blocks), "ab");
  EXPECT_EQ(text::content_text({}), "");
}

}  // namespace
}  // namespace qb::memory::test
