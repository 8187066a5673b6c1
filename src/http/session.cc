/*
 * Keeps sessions in a list ordered by use, with a map from name to list node. Splicing a node
 * leaves its iterator valid, so the map needs no update when an entry moves to the front.
 */
#include "http/session.h"

namespace nevrik::http {

SessionPtr ShareSession(SSL_SESSION* s) {
  if (s == nullptr || SSL_SESSION_up_ref(s) != 1) return nullptr;
  return SessionPtr(s);
}

SessionPtr LruSessionCache::Get(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = index_.find(name);
  if (it == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return ShareSession(it->second->second.get());
}

void LruSessionCache::Put(std::string_view name, SSL_SESSION* session) {
  SessionPtr held = ShareSession(session);
  std::lock_guard lock(mu_);
  auto it = index_.find(name);
  // Also taken when no reference could be had, so the older session is dropped then too.
  if (!held) {
    if (it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    return;
  }
  if (it != index_.end()) {
    it->second->second = std::move(held);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  // Without this, back() below would be called on an empty list.
  if (capacity_ == 0) return;
  if (order_.size() >= capacity_) {
    // The index goes first, because its key is read from the node.
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(std::string(name), std::move(held));
  index_.emplace(order_.front().first, order_.begin());
}

size_t LruSessionCache::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace nevrik::http
