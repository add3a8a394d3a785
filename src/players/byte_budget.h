// A budget of bytes per second (a token bucket), for work that an outside peer can make us do
// over and over, such as inflating the batches it sends. It holds at most one second's worth,
// starts full and refills with the time that passes; the time comes from the caller.
//
// A value type, main queue only.
#pragma once

#include <cstddef>

#include "platform/main_queue.h"

namespace zarn::players {

class ByteRateBudget {
 public:
  // What may be spent now at `perSecond` bytes a second.
  std::size_t available(std::size_t perSecond, platform::TimePoint now);
  void spend(std::size_t bytes);

 private:
  double tokens_ = 0;
  platform::TimePoint last_{};
  bool started_ = false;
};

}  // namespace zarn::players
