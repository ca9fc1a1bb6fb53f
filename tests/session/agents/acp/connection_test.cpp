// One protocol connection against the fake agent: request ids and answers, error texts, the
// agent's requests and notifications, time limits, the error tail and the end of the process.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "fakes/fake_agent.hpp"
#include "platform/async/thread_group.hpp"
#include "platform/error.hpp"
#include "session/agents/acp/connection.hpp"
#include "testing/errors.hpp"

namespace qb::session::agents::acp {
namespace {
using namespace std::chrono_literals;

// What the handler received, with waits.
class Inbox {
 public:
  // The returned function captures this, so the inbox has to outlive whatever may still call it.
  // It stores and notifies under the mutex, so a waiter cannot miss a message between its check
  // and its sleep.
  Handler handler() {
    return [this](const Client&, Incoming message) {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(message));
      cv_.notify_all();
    };
  }
  // The count is the total since the start, not the number of new messages: after wait_for(2),
  // wait_for(3) needs one more. Messages that came before the call count too, and false means the
  // limit passed first.
  bool wait_for(size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
  }
  // Gives a copy taken under the lock, so a test can look through it while further messages
  // arrive.
  std::vector<Incoming> all() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Incoming> messages_;
};

class AcpConnection : public ::testing::Test {
 protected:
  Client open(qb::testing::FakeAgent& fake) {
    SpawnOptions options;
    options.argv = {fake.program().string(), "acp"};
    options.env = fake.env();
    options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = true;
    auto child = std::make_shared<SharedChild>(ChildProcess::spawn(options));
    UniqueFd in = child->child.take_stdin(), out = child->child.take_stdout(), err = child->child.take_stderr();
    return Connection::open(child, std::move(in), std::move(out), std::move(err), inbox.handler(),
                            [this](std::function<void()> body) { threads.spawn(std::move(body)); });
  }

  Inbox inbox;
  // Members are destroyed in reverse order of declaration, so this has to stay below the inbox:
  // swapped, a running thread could call the handler of an inbox already destroyed.
  async::ThreadGroup threads;  // joined before the inbox goes
};

TEST_F(AcpConnection, RequestsAnswersAndTheAgentsOwnMessages) {
  const std::string tail_line(99, 'e');  // with "\n", 100 bytes a line
  // The script answers 2 before 1, answers an id that was not sent, and gives id 3 neither result
  // nor error. The stderr lines make 100 * 100 = 10000 bytes, well past the 4096 kept; "é" takes
  // two bytes, hence substr(2) to hold the line length.
  qb::testing::FakeAgent fake(
      "[acp]\n"
      "expect first\n"
      "expect second\n"
      "emit {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n"
      "emit {\"id\":1,\"error\":{\"code\":-32000}}\n"
      "expect third\n"
      "emit {\"id\":-1,\"result\":\"no one asked\"}\n"
      "emit {\"id\":3}\n"
      "emit {\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"session/update\",\"params\":{\"x\":1}}\n"
      "emit {\"id\":\"7\",\"method\":\"fs/read_text_file\"}\n"
      "expect fourth\n"
      "sleep 300\n"
      "emit {\"jsonrpc\":\"2.0\",\"id\":4,\"result\":\"late\"}\n"
      "repeat 100\n"
      "stderr é" + tail_line.substr(2) + "\n"
      "end\n"
      "stderr   last words  \n"
      "exit 1\n",
      "opencode");
  Client client = open(fake);

  std::mutex mutex;
  std::vector<std::string> got;
  // The name is captured by value because the parameter is gone once keep returns; the list and
  // its mutex are shared by reference.
  auto keep = [&](const std::string& name) {
    return [&, name](Answer answer) {
      std::lock_guard lock(mutex);
      got.push_back(name + " " + (answer.error ? "error " + *answer.error : answer.result.dump()));
    };
  };
  EXPECT_EQ(client->send_request("first", Json::object(), keep("first")), 1u);
  EXPECT_EQ(client->send_request("second", Json{{"b", 1}, {"a", 2}}, keep("second")), 2u);
  // This call blocks until answer 3, which the fake emits after the two earlier ones, so both
  // callbacks have run when it returns and the list needs no wait. An answer without a result
  // reads as null.
  EXPECT_EQ(client->request("third", nullptr, 10s), Json(nullptr));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(got, (std::vector<std::string>{"second {}", "first error {\"code\":-32000}"}));
  }
  ASSERT_TRUE(inbox.wait_for(2));
  std::vector<Incoming> messages = inbox.all();
  // The update is the first message, so the stray answer with id -1 was dropped. Its "id":null
  // does not turn it into a request.
  auto* update = std::get_if<IncomingNotification>(&messages[0]);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->method, "session/update");
  EXPECT_EQ(update->params, (Json{{"x", 1}}));
  auto* read = std::get_if<IncomingRequest>(&messages[1]);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, Json("7"));
  EXPECT_EQ(read->params, Json(nullptr));
  client->reply(read->id, Json{{"content", "x"}});

  // The fake sleeps 300 ms against a limit of 100 ms. The late answer to id 4 then finds no waiter
  // and must not show up in the inbox, where the exit is expected as the third message.
  EXPECT_EQ(qb::testing::error_chain_of([&] { client->request("fourth", Json::object(), 100ms); }),
            "fourth: no answer from the agent");

  ASSERT_TRUE(inbox.wait_for(3));
  // Assigning here invalidates update and read, which point into the old vector, so they must not
  // be used below.
  messages = inbox.all();
  auto* exited = std::get_if<AgentExited>(&messages[2]);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 1);
  EXPECT_LE(exited->stderr_text.size(), 4096u);
  EXPECT_GT(exited->stderr_text.size(), 4000u);
  EXPECT_TRUE(exited->stderr_text.ends_with(tail_line.substr(2) + "\n  last words"));
  // A UTF-8 continuation byte has the form 10xxxxxx, so masking with 0xC0 gives 0x80 just for the
  // middle of a character.
  EXPECT_NE(static_cast<unsigned char>(exited->stderr_text[0]) & 0xC0, 0x80);  // starts on a character

  std::vector<std::string> lines;
  for (const auto& e : fake.events("received")) lines.push_back(e.value("line", ""));
  // Keys come out sorted, whatever order they were given in. The string id "7" goes back as a
  // string, and the reply stands before "fourth" because it was sent first.
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","method":"first","params":{}})",
                                            R"({"id":2,"jsonrpc":"2.0","method":"second","params":{"a":2,"b":1}})",
                                            R"({"id":3,"jsonrpc":"2.0","method":"third","params":null})",
                                            R"({"id":"7","jsonrpc":"2.0","result":{"content":"x"}})",
                                            R"({"id":4,"jsonrpc":"2.0","method":"fourth","params":{}})"}));

  // After the end: requests fail at once, writes are refused.
  EXPECT_EQ(qb::testing::error_chain_of([&] { client->request("fifth", Json::object(), 60s); }),
            "fifth: the agent exited");
  EXPECT_EQ(qb::testing::error_of([&] { client->notify("session/cancel", Json::object()); }),
            "the agent is not reading input");
}

// The fake closes its output but keeps running, so the failure has to come from the end of the
// stream and not from the end of the process.
TEST_F(AcpConnection, AWaitingRequestFailsAsSoonAsTheOutputEnds) {
  qb::testing::FakeAgent fake("[acp]\nexpect initialize\nclose-stdout\nhang\n", "opencode");
  Client client = open(fake);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(qb::testing::error_chain_of([&] { client->request("initialize", Json::object(), 60s); }),
            "initialize: the agent exited");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The fake hangs until it is killed. The exit code then follows the shell's rule for signals,
  // 128 + 9 = 137.
  client->kill();
  ASSERT_TRUE(inbox.wait_for(1));
  std::vector<Incoming> messages = inbox.all();
  auto* exited = std::get_if<AgentExited>(&messages[0]);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 128 + SIGKILL);
}

}  // namespace
}  // namespace qb::session::agents::acp
