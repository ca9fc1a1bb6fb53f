// The parser's building blocks: word similarity, number reading, the readers' agreement checks
// and the errors of turning a parse result into command values.
#include <gtest/gtest.h>

#include "cli/arg_parser.hpp"
#include "cli/arg_suggestions.hpp"
#include "cli/entry/entry.hpp"
#include "cli/extract.hpp"

namespace qb::cli {
namespace {

using entry::is_extension_origin;
using entry::is_qb_file_name;

// Similarity is (m/|a| + m/|b| + (m-t)/m) / 3, with m characters matched near the same position
// and t half the matched ones that are out of order. Case counts: "Up" and "up" share only the p,
// giving (1/2 + 1/2 + 1) / 3 = 2/3, while "UP" and "up" share nothing and score 0.
TEST(Jaro, KnownValues) {
  EXPECT_NEAR(jaro("Up", "up"), 2.0 / 3.0, 1e-9);
  EXPECT_EQ(jaro("UP", "up"), 0.0);
  EXPECT_NEAR(jaro("Pass", "pass"), 5.0 / 6.0, 1e-9);
  // All four letters match, but i and a are swapped: two out of order make t = 1, so the last term
  // is 3/4.
  EXPECT_NEAR(jaro("fial", "fail"), (1.0 + 1.0 + 0.75) / 3.0, 1e-9);
  EXPECT_EQ(jaro("", ""), 1.0);
  EXPECT_EQ(jaro("a", ""), 0.0);
  // Compared by character, not by byte.
  EXPECT_EQ(jaro("é", "é"), 1.0);
}

TEST(Numbers, CountsAndTheirReasons) {
  struct Case {
    const char* text;
    std::variant<uint64_t, std::string> want;
  };
  // 18446744073709551615 is 2^64 - 1, the largest count; one more overflows. A lone "+" is a bad
  // digit, not empty text, and a minus sign is refused as a digit too, not as out of range.
  const Case cases[] = {
      {"5", uint64_t{5}},
      {"+5", uint64_t{5}},
      {"007", uint64_t{7}},
      {"0", uint64_t{0}},
      {"18446744073709551615", uint64_t{18446744073709551615ull}},
      {"18446744073709551616", std::string("number too large to fit in target type")},
      {"", std::string("cannot parse integer from empty string")},
      {"+", std::string("invalid digit found in string")},
      {"-1", std::string("invalid digit found in string")},
      {"1.5", std::string("invalid digit found in string")},
      {"10s", std::string("invalid digit found in string")},
      {"++1", std::string("invalid digit found in string")},
      {" 1", std::string("invalid digit found in string")},
  };
  // Comparing whole variants checks the alternative as well as its content, so a number can't pass
  // where a reason is expected.
  for (const auto& c : cases) EXPECT_EQ(parse_u64(c.text), c.want) << c.text;
}

// Unlike a count, "-1" is read as a number here and then fails the range check. Twenty nines fail
// earlier, while being read, so they get the overflow reason and not the range one. Port 0 is
// accepted.
TEST(Numbers, Ports) {
  EXPECT_EQ(parse_port("0"), (std::variant<uint16_t, std::string>(uint16_t{0})));
  EXPECT_EQ(parse_port("65535"), (std::variant<uint16_t, std::string>(uint16_t{65535})));
  EXPECT_EQ(parse_port("+80"), (std::variant<uint16_t, std::string>(uint16_t{80})));
  // If the port were accepted, std::get would throw std::bad_variant_access, which gtest reports
  // as a failure.
  EXPECT_EQ(std::get<std::string>(parse_port("65536")), "65536 is not in 0..=65535");
  EXPECT_EQ(std::get<std::string>(parse_port("-1")), "-1 is not in 0..=65535");
  EXPECT_EQ(std::get<std::string>(parse_port("")), "cannot parse integer from empty string");
  EXPECT_EQ(std::get<std::string>(parse_port("http")), "invalid digit found in string");
  EXPECT_EQ(std::get<std::string>(parse_port("99999999999999999999")), "number too large to fit in target type");
}

// Only the last extension is dropped before the comparison, which ignores case: "qb.tar.exe"
// leaves "qb.tar" and is refused. The leading dot of ".qb" starts the name, not an extension.
TEST(Entry, FileStemQb) {
  for (const char* yes : {"qb", "QB", "Qb", "qB", "qb.exe", "QB.EXE", "qb."}) EXPECT_TRUE(is_qb_file_name(yes)) << yes;
  for (const char* no : {"qb.tar.exe", "qbx.exe", ".qb", "quillbarrow", "q", "qbb", ""})
    EXPECT_FALSE(is_qb_file_name(no)) << no;
}

TEST(Entry, ExtensionOriginLooksOnlyAtTheFirstArgument) {
  EXPECT_EQ(is_extension_origin({"qb", "chrome-extension://abc/", "--parent-window=1"}), "chrome-extension://abc/");
  EXPECT_EQ(is_extension_origin({"qb", "chrome-extension://"}), "chrome-extension://");
  EXPECT_EQ(is_extension_origin({"qb", "chrome-extension:/"}), std::nullopt);
  EXPECT_EQ(is_extension_origin({"qb", "add", "chrome-extension://abc/"}), std::nullopt);
  EXPECT_EQ(is_extension_origin({"qb"}), std::nullopt);
  // The prefix matches, but the byte \xff is never valid in UTF-8, so the argument is no origin.
  EXPECT_EQ(is_extension_origin({"qb", "chrome-extension://\xff"}), std::nullopt);
}

// A small grammar for the parser's general rules.
Command demo() {
  return Command("demo")
      .subcommand_required()
      .subcommand(Command("run")
                      .arg(Arg::positional("items").multiple())
                      .arg(Arg::option("level").short_('l').u64())
                      .arg(Arg::flag("verbose").short_('v'))
                      .arg(Arg::flag("quiet").short_('q')))
      .subcommand(Command("box")
                      .subcommand_required()
                      .arg(Arg::option("team").global())
                      .subcommand(Command("now")));
}

// Adds the program name that parse_args expects as its first word. A parse that exits is recorded
// as a failure without stopping the test, because gtest's ASSERT macros need a function returning
// void; callers then get empty matches, hence their ASSERT_TRUE on the subcommand.
Matches parsed(const Command& root, std::vector<std::string> words) {
  words.insert(words.begin(), "demo");
  auto result = parse_args(root, words);
  if (auto* exit = std::get_if<ParseExit>(&result)) {
    ADD_FAILURE() << exit->text;
    return Matches{};
  }
  return std::move(std::get<Matches>(result));
}

TEST(Parser, ShortClustersAttachedValuesAndTheEndOfOptions) {
  Command root = demo();
  // In "-vql3", v and q are flags, so reading goes on; l takes a value and swallows the rest, "3".
  // After "--" even "--level" is a plain item.
  Matches m = parsed(root, {"run", "-vql3", "--", "-x", "--level"});
  auto run = m.take_subcommand();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->second.take_flag("verbose"), true);
  EXPECT_EQ(run->second.take_flag("quiet"), true);
  EXPECT_EQ(run->second.take_u64("level"), 3u);
  EXPECT_EQ(run->second.take_texts("items"), (std::vector<std::string>{"-x", "--level"}));
}

TEST(Parser, GlobalOptionBeforeOrAfterTheSubcommandLandsOnItsOwner) {
  Command root = demo();
  // Both orders must store the value with `box`, which defines the option, although `now` accepts
  // it as well.
  for (auto words : {std::vector<std::string>{"box", "--team", "a", "now"}, {"box", "now", "--team", "a"}}) {
    Matches m = parsed(root, words);
    auto box = m.take_subcommand();
    ASSERT_TRUE(box);
    EXPECT_EQ(*box->second.subcommand_name(), "now");
    EXPECT_EQ(box->second.take_text("team"), "a");
  }
  // Both places fill the same value, so one use at each level counts as a repeat. This calls
  // parse_args directly because parsed() would report the expected error as a failure.
  auto twice = parse_args(root, {"demo", "box", "--team", "a", "now", "--team", "b"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(twice));
  EXPECT_NE(std::get<ParseExit>(twice).text.find("cannot be used multiple times"), std::string::npos);
}

// Reading a value as another kind than its definition is a fault of the program: it stops, naming both.
TEST(ParserDeathTest, ReadingAnotherKindStops) {
  Command root = demo();
  Matches m = parsed(root, {"run", "-l", "2", "-v"});
  auto run = m.take_subcommand();
  ASSERT_TRUE(run);
  // The statement runs in a child process, so this test goes on afterwards with its matches
  // unchanged.
  EXPECT_DEATH(run->second.take_text("level"),
               "Mismatch between definition and access of `level`. Could not read a u64 value as text");
  EXPECT_DEATH(run->second.take_word("verbose"),
               "Mismatch between definition and access of `verbose`. Could not read a bool value as word");
}

TEST(Parser, ValuesAreTakenOnce) {
  Command root = demo();
  Matches m = parsed(root, {"run", "-l", "2"});
  auto run = m.take_subcommand();
  EXPECT_EQ(run->second.take_u64("level"), 2u);
  // A value already taken reads like one that was never given; the subcommand behaves the same
  // below.
  EXPECT_EQ(run->second.take_u64("level"), std::nullopt);
  EXPECT_FALSE(m.take_subcommand());
}

// Extraction errors arise only when grammar and records disagree: build such grammars.
TEST(Extract, ErrorsOfDisagreeingGrammars) {
  {
    // Without subcommand_required the parser accepts the bare command, which leaves the missing
    // subcommand for extraction to find.
    Command auth = Command("auth").subcommand(Command("status"));  // no subcommand required
    Matches m = parsed(auth, {});
    try {
      group_from_matches<AuthCommand>(m);
      ADD_FAILURE() << "no error";
    } catch (const ExtractError& e) {
      EXPECT_EQ(e.kind, ExtractErrorKind::MissingSubcommand);
      EXPECT_EQ(e.message, "a subcommand is required but one was not provided");
    }
  }
  {
    // The parser knows `rotate` but AuthCommand has no such alternative, so only extraction can
    // refuse it.
    Command auth = Command("auth").subcommand(Command("rotate"));
    Matches m = parsed(auth, {"rotate"});
    try {
      group_from_matches<AuthCommand>(m);
      ADD_FAILURE() << "no error";
    } catch (const ExtractError& e) {
      EXPECT_EQ(e.kind, ExtractErrorKind::InvalidSubcommand);
      EXPECT_EQ(e.message, "the subcommand 'rotate' wasn't recognized");
    }
  }
  {
    // `url` made optional: the record still needs it.
    Command relay = Command("relay").subcommand(
        Command("set").arg(Arg::positional("url")).arg(Arg::option("token")).arg(Arg::option("ca_file").path()).arg(
            Arg::flag("no_check")));
    // The other arguments stay defined though none is given: reading a name the grammar lacks
    // stops the program instead of throwing.
    Matches m = parsed(relay, {"set"});
    try {
      group_from_matches<RelayCommand>(m);
      ADD_FAILURE() << "no error";
    } catch (const ExtractError& e) {
      EXPECT_EQ(e.kind, ExtractErrorKind::MissingRequiredArgument);
      EXPECT_EQ(e.message, "the following required argument was not provided: url");
    }
  }
  // Names match whole and with exact case; neither a shortened nor a lengthened word passes.
  EXPECT_TRUE(group_has_name<RelayCommand>("default"));
  for (const char* no : {"", "sho", "Set", "defaults"}) EXPECT_FALSE(group_has_name<RelayCommand>(no)) << no;
  EXPECT_TRUE(group_has_name<AgentCommand>("off"));
  EXPECT_FALSE(group_has_name<AgentCommand>("LIST"));
}

TEST(Extract, ErrorIsRenderedLikeAParseError) {
  // Usage shows [COMMAND] in square brackets because this grammar does not require a subcommand.
  ParseExit exit = error_exit(Command("qb").subcommand(Command("add")), "qb", "a subcommand is required but one was not provided");
  EXPECT_EQ(exit.status, 2);
  EXPECT_FALSE(exit.to_stdout);
  EXPECT_EQ(exit.text,
            "error: a subcommand is required but one was not provided\n\nUsage: qb [COMMAND]\n\n"
            "For more information, try '--help'.\n");
}

// The text "5" is a valid u64, so parsing succeeds and the wrong kind shows only when the record
// reads `url`. Suites whose names end in DeathTest are run by gtest before the others.
TEST(ExtractDeathTest, ReadingWithAnotherKindIsADefect) {
  Command relay = Command("relay").subcommand(
      Command("set").arg(Arg::positional("url").u64()).arg(Arg::option("token")).arg(Arg::option("ca_file").path()).arg(
          Arg::flag("no_check")));
  // The expected text is a regular expression, hence the escaped dot; it ends before the part that
  // names the kinds.
  EXPECT_DEATH(
      {
        Matches m = parsed(relay, {"set", "5"});
        group_from_matches<RelayCommand>(m);
      },
      "Mismatch between definition and access of `url`\\. ");
  // An undefined name is a fault too, not an absent value: it stops the program where an argument
  // already taken gives nullopt.
  EXPECT_DEATH(
      {
        Matches m = parsed(relay, {"set", "5"});
        m.take_subcommand()->second.take_text("nope");
      },
      "Mismatch between definition and access of `nope`\\. ");
}

}  // namespace
}  // namespace qb::cli
