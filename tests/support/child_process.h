#pragma once
// A program run as a child process, for tests that need a second process (a
// lock held by another process, a process killed in the middle of its work).
// Lines go in on its standard input and come back from its standard output.
//
//   testsupport::ChildProcess child({helperPath, "arg"});
//   child.writeLine("open /tmp/x");
//   std::string answer;
//   ASSERT_TRUE(child.readLine(answer));
//   child.kill();                           // SIGKILL, as a crash or kill -9
//   child.sendSignal(SIGSEGV);              // as another process's kill()
//   Eventually([&] { return child.ended(); });
//   EXPECT_EQ(child.endSignal(), SIGSEGV);
#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  // Starts argv[0] (a path) with the given arguments and this environment.
  explicit ChildProcess(const std::vector<std::string>& argv);
  // Kills a child still running and waits for it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  bool writeLine(const std::string& line);
  // The next line of its output, without the LF; false when none came
  // within timeoutMs or its output ended.
  bool readLine(std::string& line, int timeoutMs = 10000);
  // SIGKILL, then waits until it has ended.
  void kill();
  // Sends sig as kill() from another process does; false once it has ended.
  bool sendSignal(int sig);
  // True once it has ended (looks without waiting).
  bool ended();
  // The signal that ended it; 0 while it runs or after an exit.
  int endSignal() const { return signal_; }
  // Ends its input and waits until it has ended; its exit status, or -1
  // when a signal ended it.
  int wait();

 private:
  pid_t pid_ = -1;
  int fd_ = -1;  // its standard input and output
  std::string buffer_;
  bool ended_ = false;
  int status_ = -1;
  int signal_ = 0;
  void noteEnd(int waitStatus);
};

}  // namespace testsupport
