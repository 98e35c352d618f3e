#pragma once
// One classification of device I/O failures, shared by every port, HID and
// discovery layer. Transport code branches on IoFail and never on raw errno;
// errnoValue and text travel along for error states and log lines.
//
//   NotFound       ENOENT, ENOTDIR: the node is not there (device gone, or
//                  never plugged).
//   InUse          EBUSY (TIOCEXCL held by another), EWOULDBLOCK from flock:
//                  another open file holds the port.
//   AccessDenied   EACCES, EPERM: the node exists but this user may not open
//                  it (typically the udev rules are not installed). Never
//                  reported as "in use".
//   LinkLost       EIO, ENXIO, ENODEV, EPIPE, ESHUTDOWN, a POLLHUP/POLLERR, or a tty read()
//                  that returns 0 after poll said readable (a hung-up tty reads
//                  end of file): the device went away under an open port.
//   InvalidHandle  EBADF, or the port was closed or interrupted under the
//                  caller (a reader woken by close()).
//   WriteTimeout   ETIMEDOUT: the write deadline passed before every byte went out.
//   Other          anything else; errnoValue says what.
#include <cerrno>
#include <string>
#include <utility>

#include "platform/system_error.h"

namespace platform {

enum class IoFail { None, NotFound, InUse, AccessDenied, LinkLost, InvalidHandle, WriteTimeout, Other };

struct IoError {
  IoFail fail = IoFail::None;
  int errnoValue = 0;  // errno behind the failure; set for every failure
  std::string text;    // one line, for error states and logs

  bool failed() const { return fail != IoFail::None; }
  void clear() { *this = IoError{}; }
};

// flock() reports a held lock as EWOULDBLOCK, which means "in use" only there.
enum class ErrnoSource { General, Flock };

inline IoFail ClassifyErrno(int e, ErrnoSource source = ErrnoSource::General) {
  switch (e) {
    case 0:
      return IoFail::None;
    case ENOENT:
    case ENOTDIR:
      return IoFail::NotFound;
    case EBUSY:
      return IoFail::InUse;
    case EACCES:
    case EPERM:
      return IoFail::AccessDenied;
    case EIO:
    case ENXIO:
    case ENODEV:
    case EPIPE:
    case ESHUTDOWN:
      return IoFail::LinkLost;
    case ETIMEDOUT:
      return IoFail::WriteTimeout;
    case EBADF:
      return IoFail::InvalidHandle;
    default:
      break;
  }
  if (source == ErrnoSource::Flock && (e == EWOULDBLOCK || e == EAGAIN)) return IoFail::InUse;
  return IoFail::Other;
}

// The text an access failure carries: the system's words plus the likely cause.
inline std::string AccessDeniedText(int e = EACCES) {
  return SystemErrorText(e) + ": no access to the device node (are the udev rules installed?)";
}

inline IoError MakeIoError(IoFail fail, int errnoValue, std::string text) {
  IoError err;
  err.fail = fail;
  err.errnoValue = errnoValue;
  err.text = std::move(text);
  return err;
}

// Classifies e and gives it the system's text (the access text for AccessDenied).
inline IoError IoErrorFromErrno(int e, ErrnoSource source = ErrnoSource::General) {
  IoFail f = ClassifyErrno(e, source);
  if (f == IoFail::None) f = IoFail::Other;  // a failure with errno 0 is still a failure
  return MakeIoError(f, e, f == IoFail::AccessDenied ? AccessDeniedText(e) : SystemErrorText(e));
}

inline const char* IoFailName(IoFail f) {
  switch (f) {
    case IoFail::None: return "None";
    case IoFail::NotFound: return "NotFound";
    case IoFail::InUse: return "InUse";
    case IoFail::AccessDenied: return "AccessDenied";
    case IoFail::LinkLost: return "LinkLost";
    case IoFail::InvalidHandle: return "InvalidHandle";
    case IoFail::WriteTimeout: return "WriteTimeout";
    case IoFail::Other: return "Other";
  }
  return "Other";
}

}  // namespace platform
