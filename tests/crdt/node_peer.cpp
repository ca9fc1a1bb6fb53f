/*
 * Runs a node child process as a document peer and turns our documents into the JSON it is
 * compared with. The constructor wires two pipes to the child's stdin and stdout. Each command
 * then goes out as one line of JSON, and one line is read back before the next may be sent. The
 * dump functions walk a document from a map downwards into tagged values.
 */
#include "crdt/node_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "testing/testing.hpp"

namespace qb::crdt::testing {

NodePeer::NodePeer() {
  int to_child[2], from_child[2];
  // Close-on-exec, so that later peers do not hold this one's stdin open.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::string script = (qb::testing::source_dir() / "tests" / "crdt" / "peer.js").string();
  std::string modules = std::filesystem::absolute(qb::testing::node_modules()).string();
  pid_ = fork();
  if (pid_ == 0) {
    // The copies made by dup2 do not inherit close-on-exec, so descriptors 0 and 1 survive the
    // exec.
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[0]);
    close(to_child[1]);
    close(from_child[0]);
    close(from_child[1]);
    setenv("QB_NODE_MODULES", modules.c_str(), 1);
    execlp("node", "node", script.c_str(), nullptr);
    // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  close(to_child[0]);
  // While this process held the write end, reading from a peer that had exited would never reach
  // end of file.
  close(from_child[1]);
  in_ = fdopen(to_child[1], "w");
  out_ = fdopen(from_child[0], "r");
}

NodePeer::~NodePeer() {
  // Closing the peer's stdin comes before waitpid: end of input is the only sign to stop that it
  // gets from here.
  if (in_) fclose(in_);
  if (out_) fclose(out_);
  if (pid_ > 0) {
    int status;
    waitpid(pid_, &status, 0);
  }
}

std::string NodePeer::call_error(const nlohmann::json& command) {
  std::string line = command.dump() + "\n";
  if (fwrite(line.data(), 1, line.size(), in_) != line.size() || fflush(in_) != 0)
    throw std::runtime_error("node peer is gone");
  std::string answer;
  char buf[65536];
  // An answer longer than the buffer arrives in pieces; only the newline ends it.
  while (fgets(buf, sizeof(buf), out_)) {
    answer += buf;
    if (!answer.empty() && answer.back() == '\n') break;
  }
  if (answer.empty()) throw std::runtime_error("node peer is gone");
  auto j = nlohmann::json::parse(answer);
  // An answer without "ok" leaves null here, so a failed command does not keep the previous
  // result.
  last_ = j["ok"];
  return j.contains("error") ? j["error"].get<std::string>() : "";
}

nlohmann::json NodePeer::call(const nlohmann::json& command) {
  std::string err = call_error(command);
  if (!err.empty()) throw std::runtime_error("npm: " + err + " (command " + command.dump().substr(0, 200) + ")");
  return last_;
}

std::string hex(std::string_view bytes) { return to_hex(bytes); }

std::string unhex(std::string_view h) {
  std::string out;
  // Two digits make one byte, so "0a0b" gives 2 bytes; an odd last digit is ignored.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

nlohmann::json dump_scalar(const Scalar& s) {
  using nlohmann::json;
  return std::visit(
      [](const auto& x) -> json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return json::array({"null"});
        } else if constexpr (std::is_same_v<T, bool>) {
          return json::array({"bool", x});
        } else if constexpr (std::is_same_v<T, int64_t>) {
          // Decimal text, because a JavaScript number cannot hold every 64-bit integer: 2^53 + 1
          // would be rounded.
          return json::array({"int", std::to_string(x)});
        } else if constexpr (std::is_same_v<T, Uint>) {
          return json::array({"uint", std::to_string(x.value)});
        } else if constexpr (std::is_same_v<T, double>) {
          char b[8];
          // The raw bytes compare exactly, telling -0.0 from 0.0. On a little-endian machine 2.0
          // becomes 0000000000000040.
          std::memcpy(b, &x, 8);
          return json::array({"f64", to_hex(std::string_view(b, 8))});
        } else if constexpr (std::is_same_v<T, std::string>) {
          return json::array({"str", x});
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return json::array({"bytes", to_hex(x.value)});
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          return json::array({"ts", std::to_string(x.value)});
        } else if constexpr (std::is_same_v<T, Counter>) {
          return json::array({"counter", std::to_string(x.value)});
        } else {
          return json::array({"unknown", x.code, to_hex(x.bytes)});
        }
      },
      s);
}

nlohmann::json dump(const Document& doc, ObjId obj) {
  nlohmann::json out = nlohmann::json::object();
  for (const std::string& k : doc.keys(obj)) {
    auto v = doc.get(obj, k);
    // One value is read per key, so the other values of a conflict do not show. An empty map gives
    // {}.
    out[k] = v->is_map() ? dump(doc, *v->map) : dump_scalar(v->scalar);
  }
  return out;
}

std::vector<std::string> heads_hex(const Document& doc) {
  std::vector<std::string> out;
  for (const Hash& h : doc.heads()) out.push_back(hash_hex(h));
  return out;
}

}  // namespace qb::crdt::testing
