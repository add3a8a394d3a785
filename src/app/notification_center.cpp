#include "app/notification_center.h"

#include <map>
#include <utility>
#include <vector>

namespace zarn::app {

struct NotificationCenter::State {
  struct Entry {
    std::string name;
    Observer observer;
  };
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, Entry> observers;  // ordered by id: registration order
};

NotificationCenter::Registration::Registration(Registration&& other) noexcept
    : center_(std::move(other.center_)), id_(std::exchange(other.id_, 0)) {}

NotificationCenter::Registration& NotificationCenter::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    center_ = std::move(other.center_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

NotificationCenter::Registration::~Registration() {
  reset();
}

void NotificationCenter::Registration::reset() {
  if (auto state = center_.lock()) state->observers.erase(id_);
  center_.reset();
  id_ = 0;
}

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter::Registration NotificationCenter::addObserver(std::string name, Observer observer) {
  const auto id = state_->nextId++;
  state_->observers.emplace(id, State::Entry{std::move(name), std::move(observer)});
  return Registration(state_, id);
}

void NotificationCenter::post(std::string_view name, const std::string& object) {
  // Observers may add or drop registrations while they run: deliver to a snapshot of the ids and
  // skip any that went away in the meantime.
  std::vector<std::uint64_t> ids;
  for (const auto& [id, entry] : state_->observers)
    if (entry.name == name) ids.push_back(id);
  const auto keep = state_;
  for (auto id : ids) {
    auto it = keep->observers.find(id);
    if (it == keep->observers.end()) continue;
    auto observer = it->second.observer;  // a copy: the observer may drop its own registration
    if (observer) observer(object);
  }
}

std::size_t NotificationCenter::observerCount(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [id, entry] : state_->observers)
    if (entry.name == name) ++n;
  return n;
}

}  // namespace zarn::app
