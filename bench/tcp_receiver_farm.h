#pragma once
// Data receivers for the data-server benchmark, in a process of their own so
// that their CPU time and their threads are not charged to the loops under
// test. The process is forked at the start of main (while the benchmark is
// still one thread) and takes orders over a pipe.
//
// Lines sent to a receiver are "0100;<sequence>;<send time>" (send time from
// platform::PerformanceCounter, which both processes share); each
// connection's first line is the identification line. A receiver notes each
// line's delay and checks that every connection's sequence counts up by one
// from 0.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

class ReceiverFarm {
 public:
  // Forks the receiver process; call once, first thing in main. The child
  // never returns from here.
  static void Start();
  static ReceiverFarm& instance();

  // n new data ports, each taking one connection.
  std::vector<uint16_t> Open(int n);
  // Waits until every port has its connection and its first line.
  bool WaitConnected();
  // Report lines received so far.
  size_t Received();
  // After the sender closed the connections: waits for their ends.
  struct Result {
    size_t lines = 0;
    size_t outOfOrder = 0;  // lines whose sequence was not the next
    double p50Ms = 0, p99Ms = 0;
  };
  Result Finish();

  // The line the farm expects.
  static std::string Line(long sequence);

 private:
  std::string ask(const std::string& command);
  int toChild_ = -1;
  int fromChild_ = -1;
};

}  // namespace bench
