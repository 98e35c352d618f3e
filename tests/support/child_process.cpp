/*
 * Runs a program as a child process whose standard input and output are both one end of a Unix
 * socket pair, while the other end stays in fd_. The constructor spawns it, writeLine sends on
 * fd_, and readLine buffers whatever arrives in buffer_ until a whole line is there. ended, wait
 * and kill reap the child with waitpid and pass its status to noteEnd, which sets ended_, status_
 * and signal_; later calls return that recorded end. The destructor kills a child still running
 * before closing fd_.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace testsupport {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  // One socket for both directions: a write to a child that has died fails
  // (MSG_NOSIGNAL) instead of raising SIGPIPE in the test.
  int fds[2];
  // Empty argv or a failed socketpair leaves pid_ and fd_ at -1, so started() is false and writes
  // and reads fail.
  if (argv.empty() || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The dup2 copies lose SOCK_CLOEXEC, so only stdin and stdout reach the child; the parent's end
  // fds[0] is closed at exec, and the child's output can end.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so argv[0] must be a path; on failure pid_ stays -1 while fd_
  // is still set below.
  if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !ended_) kill();
  if (fd_ >= 0) ::close(fd_);
}

bool ChildProcess::writeLine(const std::string& line) {
  const std::string bytes = line + "\n";
  size_t done = 0;
  while (done < bytes.size()) {
    // Partial sends loop; a dead child gives EPIPE rather than SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ChildProcess::readLine(std::string& line, int timeoutMs) {
  // One deadline for the whole call: EINTR retries and several chunks share timeoutMs.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Buffered lines come first, since one read may bring several.
    const size_t lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the child's output ended; an unfinished last line stays in buffer_ and is never
    // returned.
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

void ChildProcess::kill() {
  if (pid_ <= 0 || ended_) return;
  ::kill(pid_, SIGKILL);
  wait();
}

bool ChildProcess::sendSignal(int sig) { return pid_ > 0 && !ended_ && ::kill(pid_, sig) == 0; }

bool ChildProcess::ended() {
  if (pid_ <= 0 || ended_) return true;
  int st = 0;
  pid_t r;
  // r == 0 means still running; any error other than EINTR leaves ended_ false.
  while ((r = ::waitpid(pid_, &st, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == pid_) noteEnd(st);
  return ended_;
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  // Ending the child's input lets a helper that reads until end of input exit; without it waitpid
  // could block for good.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  if (!ended_) {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    noteEnd(st);
  }
  return status_;
}

void ChildProcess::noteEnd(int waitStatus) {
  ended_ = true;
  // Example: exit(3) gives status 3 and signal 0; SIGKILL gives status -1 and signal 9.
  status_ = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
  signal_ = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
}

}  // namespace testsupport
