// The waits the library takes before retrying a request, recorded in place
// of being slept through, for as long as the recorder lives.
#pragma once

#include <numeric>
#include <vector>

#include "testing.hpp"

namespace zel_test {

class RecordedWaits {
 public:
  RecordedWaits() { zel::testing::set_retry_wait(&record, this); }
  ~RecordedWaits() { zel::testing::set_retry_wait(nullptr, nullptr); }
  RecordedWaits(const RecordedWaits &) = delete;
  RecordedWaits &operator=(const RecordedWaits &) = delete;

  // Every wait so far, in seconds, in order.
  const std::vector<double> &seconds() const { return seconds_; }
  double total() const { return std::accumulate(seconds_.begin(), seconds_.end(), 0.0); }
  void clear() { seconds_.clear(); }

 private:
  static void record(void *self, double seconds) { static_cast<RecordedWaits *>(self)->seconds_.push_back(seconds); }
  std::vector<double> seconds_;
};

}  // namespace zel_test
