// The ESP firmware image: transfer (USB commands or a network block
// transfer), the programming command, the ready wait.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/byte_string.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "core/readers/report_device.h"
#include "core/text_utils.h"
#include "platform/clock.h"
#include "tool/engine/firmware_engine.h"
#include "transports/network/network_device.h"

namespace {

// Bytes of the image carried by each USB write; a network transfer uses the device's own piece
// size instead. For a 300-byte image over USB, the writes carry 128, 128 and 44 bytes.
constexpr size_t kUsbBlock = 128;
// The number of counted seconds that WaitESPReady waits before it gives up. It is also the maximum
// of its progress bar.
constexpr int kReadySeconds = 60;

// Reads the whole image; false with the system's reason.
bool readImage(const std::string& filename, std::string& bytes, std::string& error) {
  // With the error_code overload, a missing or unreadable path makes is_directory return false
  // instead of throwing. The open below then reports the actual reason.
  std::error_code ec;
  if (std::filesystem::is_directory(filename, ec)) {
    error = "Is a directory";
    return false;
  }
  std::ifstream in(filename, std::ios::binary);
  if (!in) {
    // A failed open leaves the system's reason in errno, and message() turns it into readable
    // text.
    error = std::error_code(errno, std::generic_category()).message();
    return false;
  }
  // Binary mode and istreambuf_iterator copy every byte unchanged, with no newline translation and
  // no skipping of whitespace.
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Only bad() is checked, since reaching the end of the file is the normal way this read stops.
  if (in.bad()) {
    error = "read failed";
    return false;
  }
  return true;
}

}  // namespace

// Only the last path component is searched, so a marked directory name does not count. For
// example, "x_Blow/app.bin" gives "app.bin" and returns false.
bool IsEncipheredImageName(const std::string& filename) {
  // The maker marks enciphered images in the file's own name.
  const std::string base = std::filesystem::path(filename).filename().string();
  return base.find("_Blow") != std::string::npos;
}

// Sends the image in blocks starting at offset FCodeCount. A network device uses
// BlockTransferStart, then Continue for each block, then Stop; a USB device gets one
// offset-carrying write per block. FCodeCount ends as the number of bytes sent, and
// TransmitESPImage reuses that count.
int TQXFirmwareClass::TransmitESPCode(const std::shared_ptr<TQX_BaseDevice>& device, const std::string& filename) {
  Log(FLogId, "TQXFirmwareClass.TransmitESPCode file=" + filename);
  std::string image, error;
  if (!readImage(filename, image, error)) {
    LogError(FLogId, "TQXFirmwareClass.TransmitESPCode failed, file=" + filename + ": " + error);
    DoMessage("Error on opening file: " + filename + " " + error, mtErr);
    return fw::kFileNotFound;
  }
  // Decides two things: the flag passed when a network transfer starts, and the extra command sent
  // after a USB transfer.
  const bool enciphered = IsEncipheredImageName(filename);
  Log(FLogId, "TQXFirmwareClass.TransmitESPCode size=" + std::to_string(image.size()) +
                  " enciphered=" + (enciphered ? "True" : "False"));
  if (image.empty()) {
    // An empty image would be programmed and switched to.
    DoMessage("Transmit canceled: " + FWResultToText(fw::kNotFirmwareFile), mtErr);
    return fw::kNotFirmwareFile;
  }
  // A null result means the USB path. Every later branch tests net, not the device again.
  auto* net = dynamic_cast<TQX_NetworkDevice*>(device.get());
  const size_t blockSize = net ? TQX_NetworkDevice::kBlockPieceSize : kUsbBlock;
  DoProgress(tpt_SetPosition, 0, "bytes");
  DoProgress(tpt_SetMax, static_cast<int>(image.size()), "bytes");
  FCodeCount = 0;
  Log(FLogId, kLogSeparator);
  DoMessage("Transmitting user code...", mtInfo);
  if (net && !net->BlockTransferStart(static_cast<uint32_t>(image.size()), FCodeCount, enciphered)) {
    LogError(FLogId, "TQXFirmwareClass.TransmitESPCode failed, block transfer denied: " + device->ErrorMessage());
    DoMessage("Transmit user code failed at 0=(0x0): " + device->ErrorMessage(), mtErr);
    return fw::kWriteError;
  }
  int result = fw::kNoError;
  while (FCodeCount < image.size()) {
    if (FCancelUpdate) {
      DoMessage("Canceled by user", mtInfo);
      result = fw::kCanceled;
      break;
    }
    // substr clips the last block to the bytes that remain, so the final write can be shorter than
    // blockSize.
    const std::string block = image.substr(FCodeCount, blockSize);
    if (net) {
      if (!net->BlockTransferContinue(block)) {
        LogError(FLogId, "TQXFirmwareClass.TransmitESPCode failed offset=" + std::to_string(FCodeCount) +
                             ", data=" + AnsiToHex(block));
        result = fw::kWriteError;
        break;
      }
    } else {
      // Each USB write is the two command bytes, then the offset as converted by
      // CardinalToByteString, then the data. The offset places each block on its own.
      result = WriteDevice(device, std::string("\x85\x26", 2) + CardinalToByteString(FCodeCount) + block);
      if (result != fw::kNoError) {
        LogError(FLogId, "Transmit canceled: " + device->ErrorMessage());
        DoMessage("Transmit canceled: " + device->ErrorMessage(), mtErr);
        break;
      }
    }
    // Advancing by the real block size makes FCodeCount end exactly at image.size() after a short
    // final block.
    FCodeCount += static_cast<uint32_t>(block.size());
    DoProgress(tpt_StepBy, static_cast<int>(block.size()), "bytes");
    ProcessMessages();
  }
  DoProgress(tpt_SetPosition, 0, "bytes");
  Log(FLogId, kLogSeparator);
  // Stop is sent after every network transfer, whether it finished, failed or was canceled. A
  // failed stop turns only a non-cancel result into a write error.
  if (net && !net->BlockTransferStop()) {
    if (result == fw::kCanceled) {
      // The user's own cancel stays the result; the stop's failure is noted.
      LogError(FLogId, "Transmit user code failed: " + device->ErrorMessage());
    } else {
      DoMessage("Transmit user code failed: " + device->ErrorMessage(), mtErr);
      result = fw::kWriteError;
    }
  }
  // Only an enciphered image sent over USB gets this follow-up command, after a complete transfer.
  // A network transfer got the flag when it started.
  if (!net && enciphered && result == fw::kNoError) {
    DoMessage("Decrypting user code...", mtInfo);
    Log(FLogId, "TQXFirmwareClass.TransmitESPCode Unblow");
    result = WriteDevice(device, std::string("\x85\x27", 2) + CardinalToByteString(FCodeCount));
    if (result != fw::kNoError) {
      DoMessage("Transmit user code failed: " + device->ErrorMessage(), mtErr);
    } else {
      result = WaitESPReady(device);
    }
  }
  // The count is shown as six hex digits, so 1234 bytes appear as 0x0004D2.
  if (result == fw::kNoError)
    DoMessage("Transmitting user code finished: 0x" + IntToHex(FCodeCount, 6) + " (" + FormatByteSize(FCodeCount) + ")",
              mtInfo);
  return result;
}

// Polls reports until the device signals ready or 60 counted seconds pass. Below firmware version
// 114, a receive-buffer clear means ready; from 114 on, a report whose hex text matches the given
// value means ready. The result starts as kProgrammingFailed, so only a timeout keeps that value
// and shows the message.
int TQXFirmwareClass::WaitESPReady(const std::shared_ptr<TQX_BaseDevice>& device) {
  int result = fw::kProgrammingFailed;
  if (device->ReceiveBufferCleared()) Log(FLogId, "WaitESPReady vorhandenes BufferCleared abgeräumt");
  DoProgress(tpt_SetPosition, 0, "seconds");
  DoProgress(tpt_SetMax, kReadySeconds, "seconds");
  Log(FLogId, "WaitESPReady FW-Version=" + std::to_string(FFirmwareVersion));
  auto& clk = platform::clock();
  // t marks the start of the current second. Because ticks32 is unsigned, the differences below
  // stay correct across a tick wraparound.
  uint32_t t = clk.ticks32();
  int seconds = 0;
  while (seconds < kReadySeconds) {
    if (FCancelUpdate) {
      DoMessage("Canceled by user", mtInfo);
      result = fw::kCanceled;
      break;
    }
    std::string report;
    if (GetReport(report) != QX_No_Err) {
      // An error text is no report: the second is counted like silence.
      Log(FLogId, "WaitESPReady: " + report);
      report.clear();
    }
    if (FFirmwareVersion < 114 && device->ReceiveBufferCleared()) {
      Log(FLogId, "WaitESPReady: BufferCleared");
      result = fw::kNoError;
      break;
    }
    if (FFirmwareVersion >= 114 && AnsiToHex(report) == "7EFE") {
      Log(FLogId, "WaitESPReady: ReadyMsg");
      result = fw::kNoError;
      break;
    }
    // From version 114 on, a clear does not mean ready; it only affects how the wait is counted.
    const bool cleared = device->ReceiveBufferCleared();
    if (cleared) Log(FLogId, "WaitESPReady: BufferCleared");
    // A device that keeps clearing its stream must not hold the wait without
    // counting: only the first second after t goes on at once.
    if (cleared && clk.ticks32() - t < 1000) continue;
    // A report that did not match, arriving within a second of t, is polled again at once without
    // counting. Silence, a clear, or more than 1000 ms since t each count one second, sleep 1000
    // ms and restart t.
    if (report.empty() || cleared || clk.ticks32() - t > 1000) {
      ++seconds;
      DoProgress(tpt_StepBy, 1, "seconds");
      ProcessMessages();
      sleepMs(1000);
      t = clk.ticks32();
    }
  }
  DoProgress(tpt_SetPosition, 0, "seconds");
  // The report reader is dropped after every wait, whatever the outcome.
  FreportDevice.reset();
  if (result == fw::kProgrammingFailed) DoMessage("Programming failed: No response", mtErr);
  return result;
}

// Runs the steps in order: transfer, program command with the byte count, ready wait, takeover
// check, then the run command. The first failure ends the chain with its result. A false from
// deviceTakesOver is reported as a cancel.
int TQXFirmwareClass::TransmitESPImage(const std::shared_ptr<TQX_BaseDevice>& device, const std::string& filename) {
  int result = TransmitESPCode(device, filename);
  if (result != fw::kNoError) return result;
  Log(FLogId, kLogSeparator);
  DoMessage("Start programming...", mtInfo);
  result = WriteDevice(device, kCmdProgram + CardinalToByteString(FCodeCount));
  if (result != fw::kNoError) {
    DoMessage("Programming canceled: " + FWResultToText(result), mtErr);
    return result;
  }
  if ((result = WaitESPReady(device)) != fw::kNoError) return result;
  if (!deviceTakesOver()) return fw::kCanceled;
  Log(FLogId, "TQXFirmwareClass.DoUpdate; switch partition");
  result = WriteDevice(device, kCmdRun);
  if (result != fw::kNoError) DoMessage("Switch Partition failed", mtErr);
  return result;
}
