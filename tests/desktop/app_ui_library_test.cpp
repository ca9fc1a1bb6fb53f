// The Library page in the real desktop app under a virtual display, with a second app as the
// teammate on loopback (relays off), each app with its own data folder, home, memory and library
// folders: Ann adds a folder from her Library page; Bob syncs with the team, then finds the
// collection on his Library page and searches it. All through the real library and team
// commands.
#include <gtest/gtest.h>

#include <string>

#include "desktop/team_apps.hpp"

namespace qb::desktop::library_app {
namespace {

using ui_testing::TeamApps;
using ui_testing::UiDriver;

class LibraryApps : public TeamApps {
 protected:
  // An app whose memory and library folders lie in its own folder, whatever the test's
  // environment names.
  UiDriver& start_member(const std::string& name) {
    const auto folder = dir / name;
    return start_app(name, {{"QB_MEMORY_HOME", (folder / "memory").string()},
                            {"QB_LIBRARY_HOME", (folder / "library").string()}});
  }

  // Runs the library form `form` with `fields` typed into it, then waits for its answer under
  // its button (which the form's run empties first), an error or a line.
  static void submit(UiDriver& ui, const std::string& form, const std::map<std::string, std::string>& fields) {
    ui.run("document.querySelector('#" + form + " .result').replaceChildren();");
    for (const auto& [name, value] : fields) ui.type("#" + form + " input[name=" + name + "]", value);
    ui.click("#" + form + " button[type=submit]");
    ASSERT_TRUE(ui.wait_until("document.querySelector('#" + form + " .result p, #" + form + " .result .error')",
                              std::chrono::seconds(120)))
        << ui.run("return document.body.innerText;");
    ASSERT_EQ(ui.run("return document.querySelector('#" + form + " .result .error')?.textContent ?? null;"), nullptr)
        << ui.run("return document.body.innerText;");
  }

  // The lines of the answer of the form `form`, one per paragraph.
  static Json output(UiDriver& ui, const std::string& form) {
    return ui.run("return [...document.querySelectorAll('#" + form + " .result p')].map(p => p.textContent);");
  }

  // The collection rows: [id, title, detail].
  static Json collections(UiDriver& ui) {
    return ui.run("return [...document.querySelectorAll('#collections .collection')].map(c => [c.dataset.collection, "
                  "c.querySelector('.title').textContent, c.querySelector('p.detail').textContent]);");
  }
};

// A text file and a binary one (every byte value, NULs included).
const std::string kGuide = [] {
  std::string text = "# Field guide\n\nThe heron nests by the reed beds near the old mill.\n";
  for (int i = 1; i <= 30; ++i) text += "Survey line " + std::to_string(i) + " of the marsh.\n";
  return text;
}();
const std::string kPicture = [] {
  std::string bytes;
  for (int i = 0; i < 3 * 256; ++i) bytes += static_cast<char>(i % 256);
  return bytes;
}();

std::string size_text(size_t bytes) { return bytes < 1024 ? std::to_string(bytes) + " bytes" : fmt::format("{:.1f} KB", bytes / 1024.0); }

TEST_F(LibraryApps, AFolderAddedInOneAppIsSearchedAndCopiedInTheOtherAfterATeamSync) {
  UiDriver& ann = start_member("ann");
  UiDriver& bob = start_member("bob");
  for (UiDriver* ui : {&ann, &bob}) {
    ASSERT_TRUE(ui->wait_until("document.querySelector('#page').dataset.loaded === '1'", std::chrono::seconds(60)));
    ASSERT_NO_FATAL_FAILURE(open_team(*ui));
  }
  ASSERT_NO_FATAL_FAILURE(make_team(ann, "Ann", bob, "Bob", "Crew"));

  // Ann adds a folder of her home from the Library page; no team cloud is set up.
  const auto notes = apps[0]->dir / "home" / "notes";
  testing::write_file(notes / "guide.md", kGuide);
  testing::write_file(notes / "pictures" / "heron.bin", kPicture);
  const std::string total = size_text(kGuide.size() + kPicture.size());
  ASSERT_NO_FATAL_FAILURE(open_page(ann, "library"));
  EXPECT_EQ(ann.text("#collections .empty"), "No collections yet. Add a folder to share it with the team.");
  EXPECT_EQ(ann.text("#library-home"), "Library folder: " + (apps[0]->dir / "library").string() + " · 0 search chunks");
  ASSERT_NO_FATAL_FAILURE(submit(ann, "library-add", {{"path", "~/notes"}, {"title", "Field <b>notes</b>"}}));
  EXPECT_EQ(output(ann, "library-add"), Json({"Added Field <b>notes</b>: 2 files, " + total + ", 1 newly indexed, 0 skipped.",
                                              "Kept on this device (the team cloud is not set up)."}));
  ASSERT_TRUE(ann.wait_until("document.querySelectorAll('#collections .collection').length === 1"));
  Json row = collections(ann)[0];
  EXPECT_EQ(row[0], "notes");
  EXPECT_EQ(row[1], "Field <b>notes</b>");
  EXPECT_TRUE(row[2].get<std::string>().starts_with("2 files, " + total + " · by ")) << row;
  EXPECT_TRUE(row[2].get<std::string>().ends_with(" · from " + notes.string())) << row;
  EXPECT_EQ(ann.text("#collections .collection .chip"), "Not uploaded yet");
  screenshot(0, "app-library-added.png");

  // Bob's library is empty until he syncs with the team from his Team page.
  ASSERT_NO_FATAL_FAILURE(open_page(bob, "library"));
  EXPECT_EQ(bob.text("#collections .empty"), "No collections yet. Add a folder to share it with the team.");
  ASSERT_NO_FATAL_FAILURE(open_team(bob));
  bob.click(".team button.sync");
  ASSERT_TRUE(bob.wait_until("document.querySelector('.sync-result') || document.querySelector('.team .result .error')",
                             std::chrono::seconds(120)))
      << bob.run("return document.body.innerText;");
  EXPECT_EQ(bob.run("return [...document.querySelectorAll('.sync-result')].map(r => [r.dataset.ok, r.textContent]);"),
            Json::array({Json::array({"true", "Ann: 0 learnings received, 0 sent"})}))
      << bob.run("return document.body.innerText;");

  // The collection is on his Library page now, by Ann, and its text is searchable there.
  ASSERT_NO_FATAL_FAILURE(open_page(bob, "library"));
  ASSERT_EQ(collections(bob).size(), 1u) << bob.run("return document.body.innerText;");
  row = collections(bob)[0];
  EXPECT_EQ(row[0], "notes");
  EXPECT_EQ(row[1], "Field <b>notes</b>");
  EXPECT_TRUE(row[2].get<std::string>().starts_with("2 files, " + total + " · by Ann · ")) << row;
  EXPECT_EQ(row[2].get<std::string>().find(" · from "), std::string::npos) << row;
  bob.type("#library-search input[name=query]", "heron nests reed beds");
  bob.click("#library-search button");
  ASSERT_TRUE(bob.wait_until("document.querySelector('.hit') || document.querySelector('#hits .empty')"))
      << bob.run("return document.body.innerText;");
  EXPECT_EQ(bob.text(".hit .title"), "Field <b>notes</b> / guide.md");

  // He copies it into a folder of his, picked by its title: both files come from Ann's app, byte
  // for byte.
  const auto copied = apps[1]->dir / "home" / "copied";
  EXPECT_EQ(bob.run("const s = document.querySelector('#library-pull select[name=collection]'); return [s.value, s.selectedOptions[0].textContent];"),
            Json({"notes", "Field <b>notes</b>"}));
  ASSERT_NO_FATAL_FAILURE(submit(bob, "library-pull", {{"dest", copied.string()}}));
  EXPECT_EQ(output(bob, "library-pull"), Json({"Wrote 2 files into " + copied.string() + "; 0 unchanged, " + total + " downloaded."}));
  EXPECT_EQ(testing::read_file(copied / "guide.md"), kGuide);
  EXPECT_EQ(testing::read_file(copied / "pictures" / "heron.bin"), kPicture);

  screenshot(1, "app-library-synced.png");
}

}  // namespace
}  // namespace qb::desktop::library_app
