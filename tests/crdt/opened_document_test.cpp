// Documents opened from their saved bytes and summary, as a replica file with its index opens:
// the edits and received changes they take in with only the maps those touch, and that in every
// case they end as the same document as one loaded in full from the same bytes.
#include <gtest/gtest.h>

#include <functional>

#include "crdt/replica.hpp"
#include "node_peer.hpp"
#include "platform/error.hpp"

namespace qb::crdt {
namespace {

using testing::hex;
using testing::unhex;

constexpr std::string_view kShown[] = {"devices"};

// A saved file: a document chunk with rows, an empty map, deletes of keys and of columns and a
// conflict between two actors, then change chunks appended after it (an edit, a delete, a new
// map), as saves leave a replica file.
struct SavedFile {
  std::string bytes;
  DocumentSummary summary;

  SavedFile() {
    Document a;
    a.set_actor(unhex("0a0a0a0a"));
    ObjId tasks = a.put_map(kRoot, "tasks");
    a.put_map(kRoot, "goals");
    ObjId device = a.put_map(a.put_map(kRoot, "devices"), "d1");
    a.put(device, "name", std::string("laptop"));
    for (int i = 0; i < 20; ++i) {
      ObjId row = a.put_map(tasks, "r" + std::to_string(i));
      a.put(row, "title", "task " + std::to_string(i));
      a.put(row, "n", int64_t{i});
    }
    a.commit(1);
    Document b = Document::load(a.save());
    b.set_actor(unhex("0b0b0b0b"));
    b.put(row(b, 5), "title", std::string("b's title"));  // concurrent with a's below
    b.commit(2);
    a.put(row(a, 5), "title", std::string("a's title"));
    a.remove(tasks, "r3");
    a.remove(row(a, 4), "n");
    a.commit(3);
    a.apply_chunks(b.save());
    bytes = a.save();
    const size_t saved = a.change_count();
    a.put(row(a, 6), "title", std::string("appended"));
    a.remove(tasks, "r7");
    a.commit(4);
    a.put(a.put_map(tasks, "r20"), "title", std::string("new"));
    a.commit(5);
    for (size_t i = saved; i < a.change_count(); ++i) bytes += a.change_bytes(i);
    summary = *Document::load(bytes).summarize(kShown);
  }

  static ObjId row(const Document& d, int i) {
    return *d.get(*d.get(kRoot, "tasks")->map, "r" + std::to_string(i))->map;
  }
  Document opened() const { return Document::open(bytes, summary); }
  Document loaded() const { return Document::load(bytes); }
};

// A peer's change on top of the file: an edit of a row, an edit over the conflict, a delete of a
// row, a column added to another, and a new row map with a value.
std::string peer_change(const SavedFile& file) {
  Document peer = file.loaded();
  peer.set_actor(unhex("0c0c0c0c"));
  peer.put(SavedFile::row(peer, 2), "title", std::string("from the peer"));
  peer.put(SavedFile::row(peer, 5), "title", std::string("settled"));
  peer.remove(*peer.get(kRoot, "tasks")->map, "r9");
  peer.put(SavedFile::row(peer, 11), "extra", 2.5);
  peer.put(peer.put_map(*peer.get(kRoot, "goals")->map, "g1"), "title", std::string("goal"));
  peer.commit(6);
  return peer.change_bytes(peer.change_count() - 1);
}

// What an import reads after the change: each op's map and key, and the keys that lead to the map.
nlohmann::json ops_since(const Document& d, Document::Position p) {
  std::vector<std::pair<ObjId, std::string>> ops;
  for (const auto& [obj, key] : d.ops_after(p)) ops.emplace_back(obj, std::string(key));
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [obj, key] : ops) {
    nlohmann::json places = nlohmann::json::array();
    for (ObjId at = obj;;) {
      auto place = d.place_of(at);
      if (!place) break;
      places.push_back(place->second);
      at = place->first;
    }
    out.push_back({d.obj_text(obj), key, places});
  }
  return out;
}

TEST(CrdtOpenedDocument, EditsAndReceivedChangesTakeInOnlyTheirMapsAndEndAsALoadedDocument) {
  const SavedFile file;
  const std::string change = peer_change(file);
  struct Case {
    const char* name;
    std::function<void(Document&)> act;
  };
  const Case cases[] = {
      {"nothing", [](Document&) {}},
      {"a received change",
       [&](Document& d) { d.apply_chunks(change); }},
      {"local edits of rows from the document chunk and from an appended change",
       [](Document& d) {
         d.put(SavedFile::row(d, 1), "title", std::string("edited"));
         d.put(SavedFile::row(d, 6), "title", std::string("edited again"));
         d.remove(*d.get(kRoot, "tasks")->map, "r8");
         d.put(d.put_map(*d.get(kRoot, "tasks")->map, "r21"), "n", int64_t{21});
         d.commit(7);
       }},
      {"an edit left open",
       [](Document& d) { d.put(SavedFile::row(d, 13), "n", int64_t{-13}); }},
      {"an edit still open, then a received change",
       [&](Document& d) {
         d.put(SavedFile::row(d, 12), "n", int64_t{-12});
         d.apply_chunks(change);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document opened = file.opened();
    Document loaded = file.loaded();
    for (Document* d : {&opened, &loaded}) d->set_actor(unhex("0f0f0f0f"));  // the same edits
    const Document::Position from_opened = opened.position(), from_loaded = loaded.position();
    c.act(opened);
    c.act(loaded);
    EXPECT_FALSE(opened.loaded());
    EXPECT_EQ(ops_since(opened, from_opened), ops_since(loaded, from_loaded));
    EXPECT_EQ(opened.heads(), loaded.heads());
    EXPECT_EQ(opened.summarize(kShown)->hashes, loaded.summarize(kShown)->hashes);
    EXPECT_EQ(testing::dump(opened), testing::dump(loaded));
    EXPECT_FALSE(opened.loaded());  // every map is in memory now, but the changes' ops are not
    EXPECT_EQ(hex(opened.change_bytes(1)), hex(loaded.change_bytes(1)));
    EXPECT_EQ(hex(opened.save()), hex(loaded.save()));
  }
}

TEST(CrdtOpenedDocument, ChangesThatDoNotFitFailAsInALoadedDocumentAndChangeNothing) {
  const SavedFile file;
  const Document base = file.loaded();
  const std::string devices_actor = unhex("0d0d0d0d");
  auto op_id = [&](ObjId map, std::string_view key) {
    const std::string text = base.obj_text(*base.get(map, key)->map);
    return std::stoull(text.substr(0, text.find('@')));
  };
  const uint64_t tasks_counter = op_id(kRoot, "tasks");
  const uint64_t r2_counter = op_id(*base.get(kRoot, "tasks")->map, "r2");
  auto change_with = [&](ChangeOp op, std::vector<std::string> actors) {
    Change c;
    c.actors = std::move(actors);
    c.seq = 1;
    c.start_op = 1000;
    c.deps = base.heads();
    c.ops.push_back(std::move(op));
    encode_change(c);
    return c.bytes;
  };
  const std::string a = unhex("0a0a0a0a");
  struct Case {
    const char* name;
    std::string chunk;
  };
  const Case cases[] = {
      {"a predecessor in another map",
       change_with(ChangeOp{{r2_counter, 1}, "title", kSet, int64_t{1}, {OpRef{tasks_counter, 1}}},
                   {devices_actor, a})},
      {"a predecessor that is no op", change_with(ChangeOp{{}, "tasks", kSet, int64_t{1}, {OpRef{999, 1}}}, {devices_actor, a})},
      {"a map that is a value (r2's title)",
       change_with(ChangeOp{{r2_counter + 1, 1}, "k", kSet, int64_t{1}, {}}, {devices_actor, a})},
      {"a seq that does not follow its author's", [&] {
         Change c;
         c.actors = {a};
         c.seq = 9;
         c.start_op = 1000;
         c.deps = base.heads();
         encode_change(c);
         return c.bytes;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document loaded = file.loaded();
    std::string error;
    try {
      loaded.apply_chunks(c.chunk);
    } catch (const Error& e) {
      error = e.chain_text();
    }
    ASSERT_FALSE(error.empty()) << "the loaded document took it";
    Document opened = file.opened();
    opened.get(SavedFile::row(opened, 2), "title");  // some maps in memory already
    try {
      opened.apply_chunks(c.chunk);
      ADD_FAILURE() << "the opened document took it";
    } catch (const Error& e) {
      EXPECT_EQ(e.chain_text(), error);
    }
    EXPECT_EQ(opened.heads(), base.heads());
    EXPECT_EQ(hex(opened.save()), hex(file.loaded().save()));
  }
}

TEST(CrdtOpenedDocument, AChangeWaitingForItsDependencyWaitsAsInALoadedDocument) {
  const SavedFile file;
  Document peer = file.loaded();
  peer.set_actor(unhex("0e0e0e0e"));
  peer.put(SavedFile::row(peer, 0), "title", std::string("first"));
  peer.commit(8);
  peer.put(SavedFile::row(peer, 0), "title", std::string("second"));
  peer.commit(9);
  const std::string first = peer.change_bytes(peer.change_count() - 2);
  const std::string second = peer.change_bytes(peer.change_count() - 1);
  Document opened = file.opened();
  opened.apply_chunks(second);
  EXPECT_EQ(opened.queued(), 1u);
  EXPECT_EQ(opened.missing_deps(opened.heads()), std::vector<Hash>{peer.change_hash(peer.change_count() - 2)});
  opened.apply_chunks(first);
  EXPECT_FALSE(opened.loaded());
  EXPECT_EQ(opened.heads(), peer.heads());
  EXPECT_EQ(text_at(opened, SavedFile::row(opened, 0), "title"), "second");
  EXPECT_EQ(hex(opened.save()), hex(peer.save()));
}

// What a key held at a point of the history, asked after edits and a peer's change since: each
// probe reads as it did then, in an opened document as in a loaded one.
TEST(CrdtOpenedDocument, KeysReadAsTheyStoodBeforeTheOpsSinceAPosition) {
  const SavedFile file;
  const std::string change = peer_change(file);
  // A map and a key in it, named by keys from the root.
  struct Probe {
    std::vector<std::string> map;
    std::string key;
  };
  const Probe probes[] = {
      {{"tasks", "r2"}, "title"},   // changed by the peer since
      {{"tasks", "r5"}, "title"},   // a conflict then, settled by the peer since
      {{"tasks", "r13"}, "n"},      // changed by a local edit since, still open
      {{"tasks"}, "r9"},            // a row deleted since
      {{"tasks", "r11"}, "extra"},  // a column added since
      {{"tasks", "r1"}, "title"},   // untouched
      {{"tasks"}, "r3"},            // deleted before
  };
  auto map_of = [](const Document& d, const Probe& p) {
    ObjId at = kRoot;
    for (const auto& key : p.map) at = *d.get(at, key)->map;
    return at;
  };
  auto text_of = [](const Document& d, const std::optional<Value>& v) -> std::string {
    if (!v) return "absent";
    if (v->is_map()) return "map " + d.obj_text(*v->map);
    return testing::dump_scalar(v->scalar).dump();
  };
  for (bool opened : {true, false}) {
    SCOPED_TRACE(opened ? "opened" : "loaded");
    Document d = opened ? file.opened() : file.loaded();
    d.set_actor(unhex("0f0f0f0f"));
    d.put(SavedFile::row(d, 1), "title", std::string("edited before"));
    d.commit(7);
    const Document::Position at = d.position();
    std::vector<std::string> then;
    for (const Probe& p : probes) then.push_back(text_of(d, d.get(map_of(d, p), p.key)));
    std::vector<ObjId> maps;
    for (const Probe& p : probes) maps.push_back(map_of(d, p));
    d.apply_chunks(change);
    d.put(SavedFile::row(d, 13), "n", int64_t{-13});
    for (size_t i = 0; i < std::size(probes); ++i)
      EXPECT_EQ(text_of(d, d.get_before(maps[i], probes[i].key, at)), then[i]) << probes[i].key;
    EXPECT_EQ(text_of(d, d.get(maps[0], "title")), R"(["str","from the peer"])");
    EXPECT_EQ(text_of(d, d.get(maps[3], "r9")), "absent");
    // A map made since held nothing then; at the current position everything reads as it is.
    const ObjId goal = *d.get(*d.get(kRoot, "goals")->map, "g1")->map;
    EXPECT_EQ(text_of(d, d.get_before(goal, "title", at)), "absent");
    EXPECT_EQ(text_of(d, d.get_before(goal, "title", d.position())), R"(["str","goal"])");
  }
}

}  // namespace
}  // namespace qb::crdt
