#pragma once
// The wire of an emulated USB CDC (or serial) device: a pseudo-terminal whose
// slave side the code under test opens through a symlink in a temporary
// folder, the test's stand-in for /dev/serial/by-id/... The emulator (a
// device personality built on this class) owns the master side.
//
//   testsupport::PtyLink link;              // plugged at once
//   platform::SerialPort port;
//   port.open(link.path(), err);            // the code under test
//   link.writeToHost("\x01\xBE");           // device -> host
//   std::string cmd = link.readFromHost(2, 1000);   // host -> device
//   link.unplug();                          // host read fails: LinkLost
//   port.open(link.path(), err);            // fails: NotFound
//   link.plug();                            // new pty, same path
//
// What the mechanics guarantee (each one makes or breaks CDC tests):
// - The slave is put into raw mode the moment the pty exists, so no byte
//   (0x00, CR, 0x03, 0x11, 0x13, 0xBF ...) is translated, echoed or swallowed
//   before the code under test sets its own mode.
// - While plugged the link keeps its own slave descriptor open: a pty master
//   reads EIO whenever no slave is open, which would happen at every close and
//   reopen by the code under test.
// - unplug() closes the master (the host's open descriptor hangs up: poll gives
//   POLLHUP, reads give end of file or EIO), closes the link's own slave and
//   removes the symlink (a reopen fails with ENOENT). plug() creates a new pty
//   and points the symlink at it; the old host descriptor stays dead.
// - The master is non-blocking; every read and write waits through poll with
//   a time-out, so a test never hangs on a full or empty buffer.
//
// Rules for personalities built on it:
// - Send each block or frame with one writeToHost() call so that a host read
//   with a total time-out sees it whole; to provoke a split read, send part,
//   wait longer than the host's read time-out, send the rest.
// - Bytes sent while the host has the port closed wait in the pty (the link
//   keeps its slave open), and the host's next open flushes its input
//   (platform::SerialPort::open): it never reads them, as a host never gets
//   what a device sent between two of its sessions. A personality may send
//   then (a late answer, the device's own timing), never to reach a later
//   session.
// - A tty delivers bytes, not messages: readFromHost(n) may be needed more than
//   once to collect one command.
//
// Threads: every member may be called from any thread. unplug() (and the
// destructor) wake a readFromHost()/writeToHost() blocked in another thread
// (it returns what it had, or false) and close the master only after it left.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace testsupport {

class PtyLink {
 public:
  // Creates the temporary folder and plugs. linkName is the symlink's file name.
  explicit PtyLink(const std::string& linkName = "device");
  ~PtyLink();  // unplugs and removes the folder
  PtyLink(const PtyLink&) = delete;
  PtyLink& operator=(const PtyLink&) = delete;

  // The symlink the code under test opens (stable across unplug/plug).
  const std::string& path() const { return linkPath_; }
  // The current slave node (/dev/pts/N); empty while unplugged.
  std::string slavePath() const;
  bool plugged() const;

  // New pty, raw slave, symlink moved to it. Plugging a plugged link does
  // nothing. Throws std::runtime_error when the system refuses a pty.
  void plug();
  // Hang-up as the host sees it when the cable is pulled. Idempotent.
  void unplug();

  // Device -> host: writes every byte within timeoutMs. False when unplugged,
  // unplugged meanwhile, or the time-out passed (the host does not read).
  bool writeToHost(std::string_view bytes, int timeoutMs = 1000);
  // The same, saying how far it got: the bytes that went out, and whether it
  // stopped because the host did not read within timeoutMs.
  struct Written {
    size_t bytes = 0;
    bool timedOut = false;
  };
  Written writeToHostPartly(std::string_view bytes, int timeoutMs);
  // How often the link was plugged so far (1 once constructed).
  uint64_t pluggings() const;
  // writeToHostPartly, only while the link is still in the plugging counted
  // as `plugging`: what a device was about to send when its cable was pulled
  // never reaches the host that opens it after the next plug().
  Written writeToHostPartly(std::string_view bytes, int timeoutMs, uint64_t plugging);
  // Host -> device: returns when n bytes arrived or timeoutMs passed, with
  // what arrived (empty when unplugged).
  std::string readFromHost(size_t n, int timeoutMs);
  // Host -> device: waits up to timeoutMs for the first bytes, then returns
  // everything that is there.
  std::string readAvailable(int timeoutMs);
  // The same, and *plugging is the plugging (pluggings()) it was read in.
  std::string readAvailable(int timeoutMs, uint64_t* plugging);

 private:
  class Use;

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::string dir_;
  std::string linkPath_;
  std::string slavePath_;
  int master_ = -1;
  int slave_ = -1;   // the link's own slave descriptor
  int wakeFd_ = -1;  // eventfd: readable while unplug() waits for users
  int users_ = 0;
  bool unplugging_ = false;
  uint64_t pluggings_ = 0;
};

}  // namespace testsupport
