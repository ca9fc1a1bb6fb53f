// Test helpers: a running npm document peer (peer.js under node) and our document's contents
// in the same JSON form, so the two can be compared.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "crdt/document.hpp"

namespace qb::crdt::testing {

class NodePeer {
 public:
  NodePeer();
  ~NodePeer();
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  // Sends one command; returns its result, or throws std::runtime_error with the npm error.
  nlohmann::json call(const nlohmann::json& command);
  // As call, but returns the npm error text ("" when the command succeeded).
  std::string call_error(const nlohmann::json& command);

 private:
  int pid_ = -1;
  FILE* in_ = nullptr;   // to the peer
  FILE* out_ = nullptr;  // from the peer
  nlohmann::json last_;
};

// {"key": value...} for maps, ["tag", ...] for scalars, as peer.js writes them.
nlohmann::json dump(const Document& doc, ObjId obj = kRoot);
nlohmann::json dump_scalar(const Scalar& s);
std::vector<std::string> heads_hex(const Document& doc);
std::string hex(std::string_view bytes);
std::string unhex(std::string_view hex);

}  // namespace qb::crdt::testing
