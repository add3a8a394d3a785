// A value seen from an object that outlives the one that owns it.
//
// The hosting session owns what lives for one session (its player records, its split packets, the
// world's values); the registry, the frame processor and the rules outlive it and reach that state
// through a Lendable: the session lends its own while it runs and takes it back when it ends.
// Outside a session (and in a test that runs none) the Lendable's own value stands in, so a caller
// never meets a missing one.
//
// Neither copied nor moved: what it points at may be its own member.
#pragma once

#include <utility>

namespace zarn::util {

template <typename T>
class Lendable {
 public:
  template <typename... Args>
  explicit Lendable(Args&&... args) : own_(std::forward<Args>(args)...) {}
  Lendable(const Lendable&) = delete;
  Lendable& operator=(const Lendable&) = delete;

  T& operator*() { return *current_; }
  const T& operator*() const { return *current_; }
  T* operator->() { return current_; }
  const T* operator->() const { return current_; }

  // `value` stands in from now on; its owner takes it back (giveBack) before it goes.
  void lend(T& value) { current_ = &value; }
  void giveBack() { current_ = &own_; }

 private:
  T own_;
  T* current_ = &own_;
};

}  // namespace zarn::util
