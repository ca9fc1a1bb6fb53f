// Starting a chromedriver on port 0: a start that ends because chromedriver found its port
// taken is made again, any other early end is a failure at once. The executable is a script in
// front of the real chromedriver that ends as chromedriver does, at its first starts.
#include <gtest/gtest.h>

#include "core/webtest/driver.hpp"
#include "platform/net/http_client.hpp"
#include "platform/text/lines.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::core::webtest {
namespace {

namespace fs = std::filesystem;

// Chromedriver's words when the 127.0.0.1 port matching the ::1 one it got is held elsewhere.
constexpr const char* kTaken =
    "Starting ChromeDriver 156.0.8078.159 on port 0\n"
    "Only local connections are allowed.\n"
    "IPv4 port not available. Exiting...\n";

TEST(ChromedriverStart, APortTakenStartsAgainAnyOtherEndFails) {
  if (!fs::exists("/usr/bin/chromedriver")) GTEST_SKIP() << "chromedriver is not installed";
  struct Case {
    const char* name;
    int early_ends;       // starts that end before the real chromedriver runs
    const char* said;     // what each of them prints
    const char* error;    // nothing when the start succeeds
    size_t starts;
  };
  const Case cases[] = {
      {"taken twice", 2, kTaken, nullptr, 3},
      {"taken at every start", 9, kTaken, "chromedriver found its port taken at each of 5 starts", 5},
      {"ended for another reason", 9, "Starting ChromeDriver 156.0.8078.159 on port 0\n",
       "chromedriver ended before it listened", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qb::testing::TempDir dir;
    const fs::path said = dir / "said", starts = dir / "starts", script = dir / "chromedriver";
    qb::testing::write_file(said, c.said);
    qb::testing::write_file(script, "#!/bin/sh\necho start >> '" + starts.string() + "'\n" +
                                        "if [ $(wc -l < '" + starts.string() + "') -le " + std::to_string(c.early_ends) +
                                        " ]; then cat '" + said.string() + "'; exit 1; fi\n" +
                                        "exec /usr/bin/chromedriver \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    if (c.error) {
      EXPECT_EQ(qb::testing::error_of([&] { start_chromedriver_at(script); }), c.error);
    } else {
      LocalDriver driver = start_chromedriver_at(script);
      EXPECT_EQ(HttpClient().get(driver.url + "/status").status, 200);
    }
    EXPECT_EQ(non_blank_lines(qb::testing::read_file(starts)).size(), c.starts);
  }
}

}  // namespace
}  // namespace qb::core::webtest
