/*
 * Pairs a map that shares ownership of the connections with one from connection id to raw pointer,
 * which the hooks edit as ids come and go. A route must not outlive its connection's entry, since
 * find() looks the pointer up there.
 */
#include "p2p/connection_table.hpp"

#include <algorithm>

namespace qb::p2p::detail {

void ConnectionTable::remove(ConnState* c) {
  for (const auto& cid : c->q->cids()) {
    auto it = routes_->find(cid);
    // add_cid overwrites, so an id may by now route to another connection; that route stays.
    if (it != routes_->end() && it->second == c) routes_->erase(it);
  }
  conns_.erase(c);
}

void ConnectionTable::clear() {
  conns_.clear();
  routes_->clear();
}

std::shared_ptr<ConnState> ConnectionTable::find(const std::string& cid) const {
  auto it = routes_->find(cid);
  if (it == routes_->end()) return nullptr;
  // Throws if the id routes to a connection that add() has not yet stored.
  return conns_.at(it->second);
}

std::vector<std::shared_ptr<ConnState>> ConnectionTable::all() const {
  std::vector<std::shared_ptr<ConnState>> out;
  out.reserve(conns_.size());
  for (const auto& [key, c] : conns_) out.push_back(c);
  return out;
}

size_t ConnectionTable::handshaking() const {
  size_t n = 0;
  for (const auto& [key, c] : conns_) n += c->q->established() ? 0 : 1;
  return n;
}

ConnHooks ConnectionTable::hooks(ConnState* c) const {
  // Weak, so hooks held beyond the table's life find nothing to edit.
  std::weak_ptr<Routes> weak = routes_;
  ConnHooks h;
  h.add_cid = [weak, c](const std::string& cid) {
    if (auto routes = weak.lock()) (*routes)[cid] = c;
  };
  h.remove_cid = [weak, c](const std::string& cid) {
    if (auto routes = weak.lock()) {
      auto it = routes->find(cid);
      if (it != routes->end() && it->second == c) routes->erase(it);
    }
  };
  return h;
}

void ConnectionTable::touch(const std::shared_ptr<ConnState>& c) {
  // The shared pointer keeps a connection alive until take_touched(), even if it is removed first.
  if (std::find(touched_.begin(), touched_.end(), c) == touched_.end()) touched_.push_back(c);
}

}  // namespace qb::p2p::detail
