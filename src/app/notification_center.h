// An in-process notification centre: named notifications carrying a text object, delivered
// synchronously, in registration order, to every observer of the name. Main queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zarn::app {

class NotificationCenter {
 public:
  using Observer = std::function<void(const std::string& object)>;
  struct State;

  // Keeps an observer registered while it lives; dropping it removes the observer. Outliving the
  // centre is harmless.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    explicit operator bool() const { return id_ != 0; }

   private:
    friend class NotificationCenter;
    Registration(std::weak_ptr<State> center, std::uint64_t id) : center_(std::move(center)), id_(id) {}
    void reset();
    std::weak_ptr<State> center_;
    std::uint64_t id_ = 0;
  };

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  [[nodiscard]] Registration addObserver(std::string name, Observer observer);
  void post(std::string_view name, const std::string& object);
  std::size_t observerCount(std::string_view name) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zarn::app
