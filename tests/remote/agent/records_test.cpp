// The agent server's two files, written byte for byte and read back.
#include "remote/agent/records.hpp"

#include <gtest/gtest.h>

namespace qb::remote::agent {
namespace {

// Pins the exact text of both files, so a change of key order, indentation or escaping fails here,
// and then reads the tasks back.
TEST(AgentRecordBytes, AgentsAndTasksKeepTheirBytes) {
  // A quote in a name must be escaped, and an empty date is still written.
  const std::vector<AgentPeer> agents{{"a-1", "Ann \"A\"", "2025-03-04T05:06:07Z"}, {"a-2", "Bo", ""}};
  const std::string agents_text = write_agents(agents);
  EXPECT_EQ(agents_text,
            "[\n  {\n    \"id\": \"a-1\",\n    \"name\": \"Ann \\\"A\\\"\",\n    \"added_at\": \"2025-03-04T05:06:07Z\"\n  },\n"
            "  {\n    \"id\": \"a-2\",\n    \"name\": \"Bo\",\n    \"added_at\": \"\"\n  }\n]");
  // The first turn is the largest uint64_t, which a detour through a double would round; the
  // second task has no `continues`, so that key is left out.
  const std::vector<AgentTask> tasks{{"x", "A", "s", "T", "c", 18446744073709551615u, "w"}, {"y", "B", "s2", "U", "d", 0, {}}};
  const std::string tasks_text = write_tasks(tasks);
  EXPECT_EQ(tasks_text,
            "[\n  {\n    \"id\": \"x\",\n    \"owner\": \"A\",\n    \"session\": \"s\",\n    \"title\": \"T\",\n"
            "    \"created_at\": \"c\",\n    \"turn\": 18446744073709551615,\n    \"continues\": \"w\"\n  },\n"
            "  {\n    \"id\": \"y\",\n    \"owner\": \"B\",\n    \"session\": \"s2\",\n    \"title\": \"U\",\n"
            "    \"created_at\": \"d\",\n    \"turn\": 0\n  }\n]");
  // Reading what was written gives equal tasks, with the large turn intact.
  EXPECT_EQ(read_tasks_text(tasks_text), tasks);
  // The array form, and a null where a task continues nothing.
  EXPECT_EQ(read_tasks_text(R"([["y","B","s2","U","d"],{"id":"y","owner":"B","session":"s2","title":"U","created_at":"d","continues":null}])"),
            (std::vector<AgentTask>{tasks[1], tasks[1]}));
}

}  // namespace
}  // namespace qb::remote::agent
