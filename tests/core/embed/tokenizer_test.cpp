// Token ids of the built-in tokenizer against the uncased BERT vocabulary.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "core/embed/embedder.hpp"
#include "core/embed/model_files.hpp"
#include "core/embed/tokenizer.hpp"
#include "platform/error.hpp"
#include "testing/errors.hpp"

namespace qb::core::embed {
namespace {

// Borrowed from the shared embedder, so these tests run against the padding and truncation it sets
// up, not settings of their own.
const Tokenizer& single_tokenizer() { return embedder().tokenizer(); }

const Tokenizer& pair_tokenizer() {
  // Built once, on first use, and const from then on, so the pair tests share one configuration.
  // The limit of 320 counts [CLS] and both [SEP]s, which leaves 317 pieces for the query and the
  // text together.
  static const Tokenizer t = [] {
    Tokenizer t = Tokenizer::from_json(reranker_files().tokenizer);
    t.set_batch_padding(0);
    t.set_truncation(320);
    return t;
  }();
  return t;
}

// A batch of one is its own longest text, so the ids come back without padding and can be compared
// whole.
std::vector<std::uint32_t> single_ids(const std::string& text) {
  return single_tokenizer().encode_batch(std::vector<std::string>{text}).at(0).ids;
}

struct Case {
  const char* name;
  std::string text;
  std::vector<std::uint32_t> pieces;  // between [CLS] and [SEP]
};

TEST(EmbedTokenizer, PiecesMatchTheVocabulary) {
  // The malformed literal is split in two because a hex escape swallows the hex digits after it,
  // and f and e are hex digits. The stray byte vanishes without breaking the word, so the result
  // is 7668, the id of cafe. [SEP] in its exact case becomes 102 even inside a word, while [sep]
  // falls apart into bracket, word, bracket.
  const std::vector<Case> cases = {
      {"punctuation", "Hello, world!", {7592, 1010, 2088, 999}},
      {"case and accents", "Café CAFE cafe", {7668, 7668, 7668}},
      {"combining accents", "naïve résumé e\u0301clair", {15743, 13746, 14925, 19771, 2099}},
      {"CJK ideographs split, kana kept", "東京タワー", {1879, 1755, 1709, 30262, 30265}},
      {"apostrophe", "don't", {2123, 1005, 1056}},
      {"special token inside a word", "foo[SEP]bar", {29379, 102, 3347}},
      {"special tokens are matched by case", "[sep] [Sep]", {1031, 19802, 1033, 1031, 19802, 1033}},
      {"adjacent special tokens", "[CLS][MASK]x", {101, 103, 1060}},
      {"continuation pieces", "unaffable", {14477, 20961, 3468}},
      {"whitespace and control only", "\t\n \u200b\x01", {}},
      {"empty", "", {}},
      {"no-break space", "x\u00a0y", {1060, 1061}},
      {"symbol outside the vocabulary", "emoji \U0001F600", {7861, 29147, 2072, 100}},
      {"ascii symbols are punctuation", "$5+3=8", {1002, 1019, 1009, 1017, 1027, 1022}},
      {"dotted capital I", "\u0130stanbul", {9960}},
      {"greek capitals", "ΣΟΦΙΑ", {1173, 29730, 29736, 27432}},
      {"soft hyphen removed", "pre\u00adfix", {17576}},
      {"malformed utf-8 dropped", "ca\xff" "fe", {7668}},
      {"word over 100 characters", std::string(101, 'a'), {100}},
  };
  for (const Case& c : cases) {
    // The frame is there whatever the text: an empty piece list still expects {101, 102}.
    std::vector<std::uint32_t> want = {101};
    want.insert(want.end(), c.pieces.begin(), c.pieces.end());
    want.push_back(102);
    EXPECT_EQ(single_ids(c.text), want) << c.name;
  }
}

TEST(EmbedTokenizer, LongWordsAtTheLimit) {
  // 100 characters are still split into pieces; 101 are one [UNK].
  std::vector<std::uint32_t> at_limit = single_tokenizer().pieces(std::string(100, 'a'));
  EXPECT_GT(at_limit.size(), 1u);
  EXPECT_EQ(std::count(at_limit.begin(), at_limit.end(), 100u), 0);
  // Counted in characters, not bytes: 60 two-byte letters are one word of 60 characters.
  std::string e_acute;
  for (int i = 0; i < 60; ++i) e_acute += "é";
  // The 60 letters take 120 bytes, so a limit counted in bytes would give the lone [UNK] ruled out
  // here.
  EXPECT_NE(single_tokenizer().pieces(e_acute), std::vector<std::uint32_t>{100});
}

TEST(EmbedTokenizer, SingleTextsKeep254Pieces) {
  std::string text;
  // 254 cats, then 46 dogs: the two ids show which end of the text truncation cut.
  for (int i = 0; i < 300; ++i) text += i < 254 ? "cat " : "dog ";
  const Encoding e = single_tokenizer().encode_batch(std::vector<std::string>{text}).at(0);
  // 254 pieces plus [CLS] and [SEP]. This has to hold before front and back are read, which is
  // undefined on an empty vector.
  ASSERT_EQ(e.ids.size(), 256u);
  EXPECT_EQ(e.ids.front(), 101u);
  EXPECT_EQ(e.ids.back(), 102u);
  EXPECT_EQ(std::count(e.ids.begin(), e.ids.end(), 4937u), 254);  // "cat"; every "dog" dropped
  EXPECT_EQ(e.type_ids, std::vector<std::uint32_t>(256, 0));
  EXPECT_EQ(e.attention_mask, std::vector<std::uint32_t>(256, 1));
}

TEST(EmbedTokenizer, BatchPadsToItsLongestText) {
  const std::vector<std::string> texts = {"hello", "hello, world!", ""};
  const std::vector<Encoding> b = single_tokenizer().encode_batch(texts);
  ASSERT_EQ(b.size(), 3u);
  // The longest text has four pieces and so six ids; hello has three and gets three pads, the
  // empty text has two and gets four.
  EXPECT_EQ(b[0].ids, (std::vector<std::uint32_t>{101, 7592, 102, 0, 0, 0}));
  EXPECT_EQ(b[0].attention_mask, (std::vector<std::uint32_t>{1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(b[1].ids, (std::vector<std::uint32_t>{101, 7592, 1010, 2088, 999, 102}));
  EXPECT_EQ(b[2].ids, (std::vector<std::uint32_t>{101, 102, 0, 0, 0, 0}));
  EXPECT_EQ(b[2].type_ids, std::vector<std::uint32_t>(6, 0));
}

std::string words(const char* word, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(word) + " ";
  return s;
}

TEST(EmbedTokenizer, PairTruncationSharesTheBudget) {
  struct PairCase {
    int query, text, keep_query, keep_text;
  };
  // The two sides share 317 pieces. A short side stays whole and the other gets the rest: 10
  // leaves 307, 20 leaves 297. When both are over half, the query keeps 158 and the text 159. 150
  // and 150 make 300, so nothing is cut.
  const std::vector<PairCase> cases = {
      {10, 500, 10, 307}, {400, 20, 297, 20}, {200, 400, 158, 159},
      {200, 200, 158, 159}, {150, 150, 150, 150}, {0, 5, 0, 5}, {5, 0, 5, 0},
  };
  for (const PairCase& c : cases) {
    const std::vector<std::string> texts = {words("dog", c.text)};
    const Encoding e = pair_tokenizer().encode_pair_batch(words("cat", c.query), texts).at(0);
    std::vector<std::uint32_t> ids = {101};
    ids.insert(ids.end(), c.keep_query, 4937);  // cat
    ids.push_back(102);
    ids.insert(ids.end(), c.keep_text, 3899);  // dog
    ids.push_back(102);
    // The query's type 0 also covers [CLS] and the first [SEP], hence + 2; the text's type 1
    // covers the last [SEP], hence + 1.
    std::vector<std::uint32_t> types(c.keep_query + 2, 0);
    types.insert(types.end(), c.keep_text + 1, 1);
    EXPECT_EQ(e.ids, ids) << c.query << "/" << c.text;
    EXPECT_EQ(e.type_ids, types) << c.query << "/" << c.text;
  }
}

TEST(EmbedTokenizer, PairBatchPadsWithTypeZero) {
  const std::vector<std::string> texts = {"dog", "dog dog dog"};
  const std::vector<Encoding> b = pair_tokenizer().encode_pair_batch("cat", texts);
  // Five ids are padded to the seven of the longer pair. The pads go back to type 0 although the
  // tokens before them have type 1.
  EXPECT_EQ(b[0].ids, (std::vector<std::uint32_t>{101, 4937, 102, 3899, 102, 0, 0}));
  EXPECT_EQ(b[0].type_ids, (std::vector<std::uint32_t>{0, 0, 0, 1, 1, 0, 0}));
  EXPECT_EQ(b[0].attention_mask, (std::vector<std::uint32_t>{1, 1, 1, 1, 1, 0, 0}));
  EXPECT_EQ(b[1].ids, (std::vector<std::uint32_t>{101, 4937, 102, 3899, 3899, 3899, 102}));
}

TEST(EmbedTokenizer, RefusesBrokenFiles) {
  EXPECT_THROW(Tokenizer::from_json("{"), Error);
  EXPECT_THROW(Tokenizer::from_json(R"({"model": {"type": "BPE", "vocab": {}}})"), Error);
  Tokenizer t = Tokenizer::from_json(embedder_files().tokenizer);
  EXPECT_THROW(t.set_truncation(1), Error);
}

// The file is read strictly; its vocabulary, a map, keeps the later id of a repeated token.
TEST(EmbedTokenizer, ReadsTheFileStrictly) {
  // Ends the model object that the lambda below opens, then the file itself.
  const std::string tail = R"("unk_token":"[UNK]"},"pre_tokenizer":{"type":"BertPreTokenizer"}})";
  // The extra text lands inside the model object right after the vocabulary, so it must bring its
  // own leading comma.
  auto file = [&](const std::string& vocab, const std::string& extra = "") {
    return R"({"model":{"type":"WordPiece","vocab":)" + vocab + extra + "," + tail;
  };
  // The later ab wins, so abc becomes 7 and 2, and the unlisted x becomes [UNK], here 0. This file
  // defines no [CLS] or [SEP] frame, so none is added.
  const Tokenizer t = Tokenizer::from_json(file(R"({"[UNK]":0,"ab":1,"##c":2,"ab":7})"));
  EXPECT_EQ(t.encode_batch(std::vector<std::string>{"abc x"}).at(0).ids, (std::vector<std::uint32_t>{7, 2, 0}));

  // Columns count from 1. The text before the vocabulary is 37 characters long, so the colon
  // before -1 is column 52, where the error points. 4294967296 is 2^32, one more than a 32-bit id
  // can hold. In the nesting case the outer object and 127 arrays make 128 levels, and the last
  // opening bracket is column 11 + 127 = 138.
  struct Bad {
    std::string text, error;
  } cases[] = {
      {file(R"({"[UNK]":0,"a":-1})"), "invalid token id -1 for a at line 1 column 52"},
      {file(R"({"[UNK]":4294967296})"), "invalid token id 4294967296 for [UNK] at line 1 column 46"},
      {file(R"({"[UNK]":0})", R"(,"type":"WordPiece")"), "duplicate field `type` at line 1 column 56"},
      {file(R"(["[UNK]"])"), "the WordPiece vocabulary is not a map"},
      {file(R"({"[UNK]":0})") + " x", "trailing characters at line 1 column 116"},
      {R"({"decoder":null,"decoder":null})", "duplicate field `decoder` at line 1 column 26"},
      {R"({"decoder":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 138"},
      {"[]", "invalid type: sequence, expected a tokenizer file at line 1 column 0"},
  };
  for (const Bad& c : cases) EXPECT_EQ(testing::error_of([&] { Tokenizer::from_json(c.text); }), c.error) << c.text;
}

}  // namespace
}  // namespace qb::core::embed
