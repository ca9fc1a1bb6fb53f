/*
 * Drives the library and team commands through their JSON entry point and compares the returned
 * JSON, the files on disk and the error texts. A test first builds a `CommandHome`, which points
 * the environment into a temporary folder, and only then calls the two-argument `library_command`,
 * because the commands take their folders and settings from that environment. Most tests follow
 * one path: write source files, add them as a collection, pull it into a destination and inspect
 * the result. The umask and the descriptor limit belong to the whole process, so the tests that
 * change them put the old values back before they judge the outcome.
 */
#include "library/commands.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "library/library_fixture.hpp"
#include "testing/errors.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::library {
namespace {

namespace fs = std::filesystem;
using testing::error_of;

// These commands never pull from a worker, so no version is ever judged.
Json library_command(std::string_view name, const Json& args) {
  // The temporary rights object refuses no version, since its `refusal` returns nullopt, and it
  // lives only until this call has returned.
  return qb::library::library_command(name, args, testing_lib::AnyoneMayChange{});
}

// A data folder of its own, no team settings, the library in it.
struct CommandHome {
  // Declared before `env`, so it is destroyed after it: the folder outlives the variables that
  // point into it.
  testing::TempDir dir;
  testing::ScopedEnv env;
  CommandHome() {
    // The nullopt entries matter as much as the paths: a team id, Worker URL or token in the shell
    // that runs the tests would otherwise reach the commands and change their answers. HOME is the
    // temporary folder too, so that `~/docs` means `dir / "docs"`.
    env.set("QUILLBARROW_HOME", (dir / "data").string())
        .set("QB_LIBRARY_HOME", (dir / "lib").string())
        .set("WM_LIBRARY_HOME", std::nullopt)
        .set("QB_MEMORY_HOME", (dir / "memory").string())
        .set("QB_MEMORY_ENV", std::nullopt)
        .set("QB_TEAM_ID", std::nullopt)
        .set("QB_MEMORY_WORKER_URL", std::nullopt)
        .set("QB_MEMORY_TOKEN", std::nullopt)
        .set("QB_USER_ID", "ann")
        .set("HOME", dir.path().string());
  }
};

// Null, an array, a blank string and a number in place of `path` all give the same "is required"
// message as a missing key.
TEST(LibraryCommands, ArgumentsAreCheckedInOrderAndUnknownNamesQuotedAsGiven) {
  CommandHome h;
  struct Case {
    std::string name;
    Json args;
    std::string error;
  };
  // Command names are matched without trimming or case folding. The two cases that lack a Worker
  // URL rely on `CommandHome` having cleared it, and `team_member_add` with an empty object shows
  // that the URL is looked at before the arguments.
  const std::vector<Case> cases = {
      {"library_add", nullptr, "`path` is required"},
      {"library_add", Json::array(), "`path` is required"},
      {"library_add", Json{{"path", "  "}}, "`path` is required"},
      {"library_add", Json{{"path", 5}}, "`path` is required"},
      {"library_read", Json::object(), "`collection` is required"},
      {"library_pull", Json{{"collection", "x"}}, "`dest` is required"},
      {"library_remove", Json::object(), "`id` is required"},
      {"library_search", Json{{"limit", 3}}, "`query` is required"},
      {"Library_list", nullptr, "unknown team command `Library_list`"},
      {" library_list", nullptr, "unknown team command ` library_list`"},
      {"team_whoami", nullptr, "QB_MEMORY_WORKER_URL is not set"},
      {"team_member_add", Json::object(), "QB_MEMORY_WORKER_URL is not set"},
      {"team_set", Json{{"values", Json::array()}}, "`values` is required"},
      {"team_set", Json{{"values", {{"QB_MEMORY_WORKER_URL", "http://example.com"}}}}, "the Worker URL must use https"},
      {"team_set", Json{{"values", {{"NOT_A_KEY", "x"}}}}, "`NOT_A_KEY` is not a team setting"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { library_command(c.name, c.args); }), c.error) << c.name;
}

TEST(LibraryCommands, AddListSearchReadPullAndRemoveEndToEnd) {
  CommandHome h;
  std::string lines;
  // Each row ends in a newline, so the text counts as 5001 lines: 5000 rows and the empty piece
  // after the last newline.
  for (int i = 1; i <= 5000; ++i) lines += "row " + std::to_string(i) + "\n";
  testing::write_file(h.dir / "docs" / "guide.md", "Deploying\r\nthe service\n");
  testing::write_file(h.dir / "docs" / "sub" / "long.txt", lines);
  // The explicit length is needed because the contents start with a NUL, at which a plain C string
  // would end, leaving an empty file.
  testing::write_file(h.dir / "docs" / "sub2" / "bin.dat", std::string("\0\1\2", 3));

  // The id comes from the folder's name, `docs`, while the given title changes only what is
  // displayed.
  Json added = library_command("library_add", Json{{"path", "~/docs"}, {"title", "Guide"}});
  EXPECT_EQ(added["pushed"], nullptr);
  EXPECT_EQ(added["added"]["collection"], "docs");
  EXPECT_EQ(added["added"]["files"], 3);
  // Ten characters are just enough to hold `{"added":{`, which pins `added` as the first key of
  // the answer.
  EXPECT_EQ(added.dump().substr(0, 10), R"({"added":{)");

  Json list = library_command("library_list", "ignored");
  EXPECT_EQ(list["home"], (h.dir / "lib").string());
  ASSERT_EQ(list["collections"].size(), 1u);
  EXPECT_EQ(list["collections"][0]["title"], "Guide");
  EXPECT_EQ(list["collections"][0]["pending"], true);
  // The source is stored in canonical form, so the expected path must be resolved too: a temporary
  // folder may itself be reached through a link.
  EXPECT_EQ(list["collections"][0]["source"], fs::canonical(h.dir / "docs").string());

  struct Limit {
    Json value;
    size_t most;
  };
  // `most` is only an upper bound on the hits. Zero is raised to one, whereas a negative,
  // fractional or text limit is not an error and may give up to ten, as when no limit is sent.
  for (const auto& l : std::vector<Limit>{{nullptr, 10}, {0, 1}, {2, 2}, {-1, 10}, {1.5, 10}, {"3", 10}}) {
    Json args{{"query", "row"}};
    // A null value stands for leaving the key out, not for sending null.
    if (!l.value.is_null()) args["limit"] = l.value;
    EXPECT_LE(library_command("library_search", args)["hits"].size(), l.most) << l.value;
  }

  Json read = library_command("library_read", Json{{"collection", "docs"}, {"path", "sub/long.txt"}});
  EXPECT_EQ(read["start_line"], 1);
  // One read stops after 2000 lines, and `total_lines` tells the caller that more follow.
  EXPECT_EQ(read["end_line"], 2000);
  EXPECT_EQ(read["total_lines"], 5001);
  Json crlf = library_command("library_read", Json{{"collection", "docs"}, {"path", "guide.md"}, {"start_line", 0}});
  EXPECT_EQ(crlf, (Json{{"collection", "docs"}, {"path", "guide.md"}, {"start_line", 1}, {"end_line", 3},
                        {"total_lines", 3}, {"text", "Deploying\r\nthe service\n"}}));
  // A start beyond the end is no error: the text is empty and `end_line` stays at the last line,
  // 3.
  Json past = library_command("library_read", Json{{"collection", "docs"}, {"path", "guide.md"}, {"start_line", 9}});
  EXPECT_EQ(past["text"], "");
  EXPECT_EQ(past["end_line"], 3);
  EXPECT_EQ(error_of([&] { library_command("library_read", Json{{"collection", "docs"}, {"path", "sub2/bin.dat"}}); }),
            "sub2/bin.dat is binary (3 bytes); use pull to save it");
  EXPECT_EQ(error_of([&] { library_command("library_read", Json{{"collection", "docs"}, {"path", "nope"}}); }),
            "no file nope in docs");

  // The trailing slash in `sub/` is accepted, and `sub2` must not match merely because it begins
  // with the same letters. The files keep their `sub/` prefix below the destination, and nothing
  // is downloaded because the blobs are already here.
  Json pulled = library_command("library_pull", Json{{"dest", (h.dir / "out").string()}, {"collection", "docs"},
                                                     {"subdir", "sub/"}});
  EXPECT_EQ(pulled, (Json{{"dest", (h.dir / "out").string()}, {"written", 1}, {"unchanged", 0},
                          {"bytes_downloaded", 0}}));
  EXPECT_EQ(testing::read_file(h.dir / "out" / "sub" / "long.txt"), lines);
  EXPECT_FALSE(fs::exists(h.dir / "out" / "sub2"));
  // The whole collection goes into the same folder now: `sub/long.txt` is already there and counts
  // as unchanged, while `guide.md` and `sub2/bin.dat` are written.
  Json again = library_command("library_pull", Json{{"dest", (h.dir / "out").string()}, {"collection", "docs"}});
  EXPECT_EQ(again["written"], 2);
  EXPECT_EQ(again["unchanged"], 1);

  // The blanks around the id are trimmed, and the answer holds the trimmed id.
  Json removed = library_command("library_remove", Json{{"id", " docs "}});
  EXPECT_EQ(removed, (Json{{"pushed", nullptr}, {"removed", "docs"}}));
  EXPECT_TRUE(library_command("library_list", nullptr)["collections"].empty());
}

TEST(LibraryCommands, TeamSettingsAreNormalisedAndSecretsNeverShown) {
  CommandHome h;
  // Covers four treatments at once: a team id is trimmed, lower-cased and hyphenated, a token is
  // reported only as set, a number where text belongs becomes empty, and plain http is accepted
  // for localhost though it is refused for example.com.
  Json got = library_command("team_set", Json{{"values",
                                               {{"QB_TEAM_ID", " Team One "},
                                                {"QB_MEMORY_TOKEN", "s3cret"},
                                                {"LLM_MODEL", 5},
                                                {"QB_MEMORY_WORKER_URL", "http://localhost:8787"}}}});
  EXPECT_EQ(got["settings"]["QB_TEAM_ID"], "team-one");
  EXPECT_EQ(got["settings"]["QB_MEMORY_TOKEN"], (Json{{"set", true}}));
  EXPECT_EQ(got["settings"]["LLM_MODEL"], "");
  EXPECT_EQ(got["settings"]["QB_MEMORY_WORKER_URL"], "http://localhost:8787");
  // Searching the whole dump also catches a token that slipped into some other field.
  EXPECT_EQ(got.dump().find("s3cret"), std::string::npos);
  // A blank secret keeps the stored one.
  Json again = library_command("team_set", Json{{"values", {{"QB_MEMORY_TOKEN", " "}}}});
  EXPECT_EQ(again["settings"]["QB_MEMORY_TOKEN"], (Json{{"set", true}}));
  EXPECT_EQ(again, library_command("team_get", nullptr));
}

TEST(LibraryCommands, PullNeverWritesThroughALinkOutOfTheDestination) {
  CommandHome h;
  // Files in a folder and below it, so that a link deeper down comes after a folder found sound.
  testing::write_file(h.dir / "src" / "sub" / "a.txt", "mine\n");
  testing::write_file(h.dir / "src" / "sub" / "deep" / "b.txt", "mine too\n");
  library_command("library_add", Json{{"path", (h.dir / "src").string()}});
  const struct {
    const char* link;
    const char* error;
  } cases[] = {
      {"sub", "sub is a link; not writing through it"},
      {"sub/deep", "sub/deep is a link; not writing through it"},
      {"sub/a.txt", "sub/a.txt is a link; not writing through it"},
  };
  for (const auto& c : cases) {
    // The loop variable must be a reference, because its address minus the array's start gives the
    // case number. Each case thus gets folders of its own, and one case's links cannot disturb the
    // next.
    const fs::path out = h.dir / ("out-" + std::to_string(&c - cases));
    const fs::path elsewhere = h.dir / ("elsewhere-" + std::to_string(&c - cases));
    // Creating the full path and then removing its last part leaves real parent folders with a
    // free place for the link, whatever its depth.
    fs::create_directories(out / c.link);
    fs::remove(out / c.link);
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, out / c.link);
    EXPECT_EQ(error_of([&] { library_command("library_pull", Json{{"dest", out.string()}, {"collection", "src"}}); }),
              c.error);
    // The error alone is not enough: a file might have gone through the link before the refusal.
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.link;
  }
}

// A file the pull makes gets a new file's mode; one it replaces keeps the mode it had.
TEST(LibraryCommands, PulledFilesTakeTheModeOfTheFileTheyReplace) {
  CommandHome h;
  testing::write_file(h.dir / "src" / "a.txt", "new a\n");
  testing::write_file(h.dir / "src" / "d" / "b.txt", "new b\n");
  library_command("library_add", Json{{"path", (h.dir / "src").string()}});
  // With the mask fixed at 022, a new file asked for with 0666 ends as 0644, whatever mask the
  // test run started with.
  const mode_t mask = ::umask(022);
  library_command("library_pull", Json{{"dest", (h.dir / "fresh").string()}, {"collection", "src"}});
  testing::write_file(h.dir / "old" / "a.txt", "old a\n");
  // Mode 0600 differs from the 0644 of a new file, so a pull that replaced `a.txt` without
  // carrying its mode over would be noticed.
  fs::permissions(h.dir / "old" / "a.txt", fs::perms::owner_read | fs::perms::owner_write);
  library_command("library_pull", Json{{"dest", (h.dir / "old").string()}, {"collection", "src"}});
  ::umask(mask);
  const auto mode = [&](const fs::path& p) { return fs::status(h.dir / p).permissions() & fs::perms::all; };
  const fs::perms new_file = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  EXPECT_EQ(mode("fresh/a.txt"), new_file);
  EXPECT_EQ(mode("fresh/d/b.txt"), new_file);
  EXPECT_EQ(mode("old/a.txt"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode("old/d/b.txt"), new_file);
  EXPECT_EQ(testing::read_file(h.dir / "old" / "a.txt"), "new a\n");
}

// Binary contents, so that adding them does not index hundreds of files.
std::string pulled_content(const std::string& name, size_t size) {
  // The leading NUL makes the content binary and the name makes it unique, so no two files share a
  // blob. The loop then doubles the bytes up to `size`: for `e/x.bin` and 10, 8 bytes gain 2 more.
  // A size below the name's length plus one cuts nothing off.
  std::string bytes(1, '\0');
  bytes += name;
  while (bytes.size() < size) bytes += bytes.substr(0, std::min(bytes.size(), size - bytes.size()));
  return bytes;
}

// Every regular file below `root` whose name starts with "." (a temporary file left behind).
std::vector<std::string> hidden_files(const fs::path& root) {
  // The iterator throws if `root` does not exist, so call this only once the folder is there.
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.path().filename().string().starts_with(".")) found.push_back(entry.path().string());
  return found;
}

TEST(LibraryCommands, PullWritesManyFilesInBatchesAndAFailureKeepsOnlyTheFilesBeforeIt) {
  CommandHome h;
  // More files than one batch holds, small ones in many groups and large ones among them.
  std::map<std::string, std::string> files;
  // The numbers 7, 157, 307 and 457 get 1.5 MiB each, and the others between 64 and 663 bytes, so
  // large files fall on both sides of `e/x.bin`.
  for (int i = 0; i < 600; ++i) {
    const std::string name = fmt::format("{}/f{:03}.bin", i < 300 ? "a" : "z", i);
    files[name] = pulled_content(name, i % 150 == 7 ? (3 << 19) : 64 + i);
  }
  // Sorts after the 300 names in `a/` and before the 300 in `z/`, which makes it the dividing
  // point when its write fails below.
  files["e/x.bin"] = pulled_content("e/x.bin", 10);
  for (const auto& [name, bytes] : files) testing::write_file(h.dir / "src" / name, bytes);
  library_command("library_add", Json{{"path", (h.dir / "src").string()}});

  Json pulled = library_command("library_pull", Json{{"dest", (h.dir / "out").string()}, {"collection", "src"}});
  EXPECT_EQ(pulled, (Json{{"dest", (h.dir / "out").string()}, {"written", 601}, {"unchanged", 0},
                          {"bytes_downloaded", 0}}));
  // ASSERT stops at the first mismatch instead of printing hundreds of binary contents.
  for (const auto& [name, bytes] : files) ASSERT_EQ(testing::read_file(h.dir / "out" / name), bytes) << name;
  EXPECT_EQ(hidden_files(h.dir / "out"), std::vector<std::string>{});

  // "e" is a file where a folder must go: the files before e/x.bin are written, none after.
  testing::write_file(h.dir / "broken" / "e", "in the way");
  EXPECT_ANY_THROW(
      library_command("library_pull", Json{{"dest", (h.dir / "broken").string()}, {"collection", "src"}}));
  // Files in `a/` that were still waiting in a batch when the failure came must have been
  // finished, not dropped.
  for (const auto& [name, bytes] : files) {
    if (name.starts_with("a/")) EXPECT_EQ(testing::read_file(h.dir / "broken" / name), bytes) << name;
    else if (name.starts_with("z/")) { EXPECT_FALSE(fs::exists(h.dir / "broken" / name)) << name; }
  }
  EXPECT_EQ(testing::read_file(h.dir / "broken" / "e"), "in the way");
  EXPECT_EQ(hidden_files(h.dir / "broken"), std::vector<std::string>{});
}

// Files waiting for a flush each hold a descriptor: a pull into a process that may hold few makes
// smaller batches rather than running out.
TEST(LibraryCommands, APullOfManyFilesFitsTheDescriptorsTheProcessMayHold) {
  CommandHome h;
  for (int i = 0; i < 600; ++i) {
    const std::string name = fmt::format("f{:03}.bin", i);
    testing::write_file(h.dir / "src" / name, pulled_content(name, 64 + i));
  }
  library_command("library_add", Json{{"path", (h.dir / "src").string()}});
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The count includes the descriptor that the directory iterator itself holds while it reads.
  size_t open = 0;
  for ([[maybe_unused]] const auto& fd : fs::directory_iterator("/proc/self/fd")) ++open;
  rlimit few = before;
  // Room for about 200 more descriptors is well short of 600 files, so one batch of them all would
  // fail. The minimum keeps the test from raising the limit it started with.
  few.rlim_cur = std::min<rlim_t>(before.rlim_cur, open + 200);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  Json pulled;
  std::string error;
  // The exception is caught here so that the old limit is restored first; otherwise the tests that
  // follow would run with the small one.
  try {
    pulled = library_command("library_pull", Json{{"dest", (h.dir / "out").string()}, {"collection", "src"}});
  } catch (const std::exception& e) {
    error = e.what();
  }
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(error, "");
  EXPECT_EQ(pulled["written"], 600);
}

}  // namespace
}  // namespace qb::library
