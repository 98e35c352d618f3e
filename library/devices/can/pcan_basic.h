#pragma once
// TPCANBasic: the binding of the CAN adapter's library and the thin wrappers
// through which the rest of the program calls it.
//
// The library is not linked at build time. PCANBasicBind loads it at start-up
// (by the bare name libpcanbasic.so, searched in the system's library paths,
// or by the absolute path a setting gives) and looks up its ten functions;
// only when all ten are found is it "loaded", otherwise it is released again.
// A missing library is no error at start: every wrapper then raises
// EPCANException "Library PCANBASIC.DLL not loaded", and the CAN channel
// refuses to start. The texts keep the library's historical name.
//
// Thread-safe: the wrappers may run on the CAN reader thread while another
// thread binds or unbinds; a call in progress keeps the library loaded.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "library/devices/can/pcan_types.h"

class TAppSettings;

class EPCANException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file loaded when no setting names another.
inline constexpr const char* kPCANBasicDefaultLibrary = "libpcanbasic.so";
// The setting that may name another library file (a bare name or an absolute
// path).
inline constexpr const char* kPCANBasicLibrarySetting = "PCANBasicLibrary";

// Loads the library (an empty name: the default) and binds its functions;
// true when all ten were found. A path relative to the working folder is
// refused. Logs what happened to logId. A library bound before is released
// first.
bool PCANBasicBind(const std::string& libraryName = std::string(), int logId = 0);
// The library the setting names (the default when missing), then PCANBasicBind.
bool PCANBasicBindFromSettings(TAppSettings& settings, int logId = 0);
// Clears the entry points and releases the library.
void PCANBasicUnbind();

class TPCANBasic {
 public:
  TPCANBasic() = delete;

  static TPCANStatus Initialize(TPCANHandle Channel, TPCANBaudrate Btr0Btr1, TPCANType HwType, uint32_t IOPort,
                                uint16_t Interrupt);
  static TPCANStatus Initialize(TPCANHandle Channel, TPCANBaudrate Btr0Btr1);
  static TPCANStatus Uninitialize(TPCANHandle Channel);
  static TPCANStatus Reset(TPCANHandle Channel);
  static TPCANStatus GetStatus(TPCANHandle Channel);
  static TPCANStatus Read(TPCANHandle Channel, TPCANMsg& MessageBuffer, void* TimestampBuffer);
  static TPCANStatus Read(TPCANHandle Channel, TPCANMsg& MessageBuffer);
  static TPCANStatus Write(TPCANHandle Channel, TPCANMsg& MessageBuffer);
  static TPCANStatus FilterMessages(TPCANHandle Channel, uint32_t FromID, uint32_t ToID, TPCANMode Mode);
  static TPCANStatus GetValue(TPCANHandle Channel, TPCANParameter Parameter, void* Buffer, uint32_t BufferLength);
  static TPCANStatus GetValue(TPCANHandle Channel, TPCANParameter Parameter, uint32_t& Buffer);
  static TPCANStatus SetValue(TPCANHandle Channel, TPCANParameter Parameter, void* Buffer, uint32_t BufferLength);
  static TPCANStatus SetValue(TPCANHandle Channel, TPCANParameter Parameter, uint32_t Buffer);
  // Buffer must hold at least 256 bytes.
  static TPCANStatus GetErrorText(TPCANStatus Error, TPCANLanguage Language, char* Buffer);
  // The library's text for Error; else composed from the bus-state bits
  // $10, $08, $04 (", " between); else "Unknown PCAN error " + 8 hex digits.
  static std::string GetErrorText(TPCANStatus Error);

  static bool DLLisLoaded();
  static std::string GetDLLname();  // "PCANBASIC.DLL"
  static std::string FilterModeToText(TPCANMode Mode);
};
