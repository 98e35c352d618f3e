// Binding of the CAN adapter's library: all ten functions or none.
#include "library/devices/can/pcan_basic.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "core/app_settings.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "core/wire_constants.h"
#include "platform/shared_library.h"

namespace {

// Each entry point is stored in the same object as the library handle it came from, so anyone
// holding a shared_ptr to the object keeps both valid. The object is filled in completely before
// it is published and is held as const afterwards.
struct TPCANApi {
  platform::SharedLibrary Library;
  TPCAN_Initialize Initialize = nullptr;
  TPCAN_Uninitialize Uninitialize = nullptr;
  TPCAN_Reset Reset = nullptr;
  TPCAN_GetStatus GetStatus = nullptr;
  TPCAN_Read Read = nullptr;
  TPCAN_Write Write = nullptr;
  TPCAN_FilterMessages FilterMessages = nullptr;
  TPCAN_GetValue GetValue = nullptr;
  TPCAN_SetValue SetValue = nullptr;
  TPCAN_GetErrorText GetErrorText = nullptr;
};

// Api is only swapped while Lock is held. Callers copy the pointer under the lock and then call
// through their copy without it, so binding or unbinding never waits for an adapter call to
// return.
struct TApiState {
  std::mutex Lock;
  std::shared_ptr<const TPCANApi> Api;  // null while not loaded
};

// Constructed on first use, so a holder that touches it first (the shared
// CAN channel) is destroyed before it at exit.
TApiState& apiState() {
  static TApiState s;
  return s;
}

std::shared_ptr<const TPCANApi> currentApi() {
  std::lock_guard<std::mutex> lock(apiState().Lock);
  return apiState().Api;
}

// The bound functions, or EPCANException while the library is not loaded.
std::shared_ptr<const TPCANApi> requireApi() {
  // The copy taken here keeps the bound functions usable even if PCANBasicUnbind runs at the same
  // moment.
  auto api = currentApi();
  if (!api) throw EPCANException("Library " + TPCANBasic::GetDLLname() + " not loaded");
  return api;
}

template <class F>
bool bindOne(const platform::SharedLibrary& lib, const char* name, F& target, std::string& missing) {
  // On a miss, the name is added to missing with ", " between entries; two misses give "CAN_Reset,
  // CAN_Write".
  target = reinterpret_cast<F>(lib.symbol(name));
  if (target) return true;
  if (!missing.empty()) missing += ", ";
  missing += name;
  return false;
}

}  // namespace

bool PCANBasicBind(const std::string& libraryName, int logId) {
  // A failed bind below therefore leaves nothing loaded, not the library from before.
  PCANBasicUnbind();
  // An empty name becomes the default bare name. The check below rejects "sub/lib.so" but accepts
  // "lib.so" and "/opt/lib.so".
  const std::string name = libraryName.empty() ? std::string(kPCANBasicDefaultLibrary) : libraryName;
  // A relative path would load whatever lies in the working folder.
  if (name.find('/') != std::string::npos && name[0] != '/') {
    LogError(logId, "PCANBasic: refused library path \"" + name + "\" (a bare name or an absolute path only)");
    return false;
  }
  auto api = std::make_shared<TPCANApi>();
  std::string error;
  if (!api->Library.open(name, error)) {
    Log(logId, "PCANBasic: " + name + " not loaded: " + error);
    return false;
  }
  std::string missing;
  bool all = true;
  // &= is used instead of && so that every lookup runs and the log names all missing functions,
  // not just the first.
  all &= bindOne(api->Library, "CAN_Initialize", api->Initialize, missing);
  all &= bindOne(api->Library, "CAN_Uninitialize", api->Uninitialize, missing);
  all &= bindOne(api->Library, "CAN_Reset", api->Reset, missing);
  all &= bindOne(api->Library, "CAN_GetStatus", api->GetStatus, missing);
  all &= bindOne(api->Library, "CAN_Read", api->Read, missing);
  all &= bindOne(api->Library, "CAN_Write", api->Write, missing);
  all &= bindOne(api->Library, "CAN_FilterMessages", api->FilterMessages, missing);
  all &= bindOne(api->Library, "CAN_GetValue", api->GetValue, missing);
  all &= bindOne(api->Library, "CAN_SetValue", api->SetValue, missing);
  all &= bindOne(api->Library, "CAN_GetErrorText", api->GetErrorText, missing);
  if (!all) {
    Log(logId, "PCANBasic: " + name + " lacks " + missing + " -> not loaded");
    return false;  // api and with it the library are released here
  }
  Log(logId, "PCANBasic: " + name + " loaded");
  // The API is published only after all ten functions resolved, and under the lock, so a caller
  // sees either no API or a complete one.
  std::lock_guard<std::mutex> lock(apiState().Lock);
  apiState().Api = std::move(api);
  return true;
}

bool PCANBasicBindFromSettings(TAppSettings& settings, int logId) {
  return PCANBasicBind(settings.GetValue(kPCANBasicLibrarySetting, kPCANBasicDefaultLibrary), logId);
}

void PCANBasicUnbind() {
  // The pointer is taken out under the lock, but the API object and its library are destroyed only
  // when old leaves scope, after the lock is released. If a call still holds a copy, that copy
  // keeps them alive.
  std::shared_ptr<const TPCANApi> old;
  {
    std::lock_guard<std::mutex> lock(apiState().Lock);
    old.swap(apiState().Api);
  }
}

TPCANStatus TPCANBasic::Initialize(TPCANHandle Channel, TPCANBaudrate Btr0Btr1, TPCANType HwType, uint32_t IOPort,
                                   uint16_t Interrupt) {
  // The shared_ptr that requireApi returns lives until the end of this full expression, so the
  // library stays bound for the whole adapter call.
  return requireApi()->Initialize(Channel, Btr0Btr1, HwType, IOPort, Interrupt);
}

TPCANStatus TPCANBasic::Initialize(TPCANHandle Channel, TPCANBaudrate Btr0Btr1) {
  // Hardware type, I/O port and interrupt are all passed as zero.
  return Initialize(Channel, Btr0Btr1, 0, 0, 0);
}

TPCANStatus TPCANBasic::Uninitialize(TPCANHandle Channel) { return requireApi()->Uninitialize(Channel); }

TPCANStatus TPCANBasic::Reset(TPCANHandle Channel) { return requireApi()->Reset(Channel); }

TPCANStatus TPCANBasic::GetStatus(TPCANHandle Channel) { return requireApi()->GetStatus(Channel); }

TPCANStatus TPCANBasic::Read(TPCANHandle Channel, TPCANMsg& MessageBuffer, void* TimestampBuffer) {
  return requireApi()->Read(Channel, &MessageBuffer, TimestampBuffer);
}

TPCANStatus TPCANBasic::Read(TPCANHandle Channel, TPCANMsg& MessageBuffer) {
  return Read(Channel, MessageBuffer, nullptr);
}

TPCANStatus TPCANBasic::Write(TPCANHandle Channel, TPCANMsg& MessageBuffer) {
  return requireApi()->Write(Channel, &MessageBuffer);
}

TPCANStatus TPCANBasic::FilterMessages(TPCANHandle Channel, uint32_t FromID, uint32_t ToID, TPCANMode Mode) {
  return requireApi()->FilterMessages(Channel, FromID, ToID, Mode);
}

TPCANStatus TPCANBasic::GetValue(TPCANHandle Channel, TPCANParameter Parameter, void* Buffer,
                                 uint32_t BufferLength) {
  return requireApi()->GetValue(Channel, Parameter, Buffer, BufferLength);
}

TPCANStatus TPCANBasic::GetValue(TPCANHandle Channel, TPCANParameter Parameter, uint32_t& Buffer) {
  // Passes the address of the single integer and its size of four bytes.
  return GetValue(Channel, Parameter, &Buffer, sizeof Buffer);
}

TPCANStatus TPCANBasic::SetValue(TPCANHandle Channel, TPCANParameter Parameter, void* Buffer,
                                 uint32_t BufferLength) {
  return requireApi()->SetValue(Channel, Parameter, Buffer, BufferLength);
}

TPCANStatus TPCANBasic::SetValue(TPCANHandle Channel, TPCANParameter Parameter, uint32_t Buffer) {
  return SetValue(Channel, Parameter, &Buffer, sizeof Buffer);
}

TPCANStatus TPCANBasic::GetErrorText(TPCANStatus Error, TPCANLanguage Language, char* Buffer) {
  return requireApi()->GetErrorText(Error, Language, Buffer);
}

namespace {

// The library's own text for one status (empty when it has none).
std::string libraryText(const TPCANApi& api, TPCANStatus status) {
  // The buffer is one byte larger than the 256 the library may fill, so the terminator written
  // below never cuts the library's text.
  char buffer[257];
  std::memset(buffer, 0, sizeof buffer);
  if (api.GetErrorText(status, 0, buffer) != kPcanErrOk) return std::string();
  buffer[256] = '\0';  // a library that fills every byte still ends here
  return std::string(buffer);
}

}  // namespace

std::string TPCANBasic::GetErrorText(TPCANStatus Error) {
  // Keeping api for the whole function ensures every text lookup below goes to the same library,
  // even if an unbind happens in between.
  auto api = requireApi();
  std::string text = libraryText(*api, Error);
  if (!text.empty()) return text;
  // Example: Error $14 with no text of its own gives the bus-off text, then ", ", then the light
  // text. A bit whose own lookup also comes back empty is skipped.
  for (TPCANStatus bit : {kPcanErrBusOff, kPcanErrBusHeavy, kPcanErrBusLight}) {
    if ((Error & bit) == 0) continue;
    const std::string part = libraryText(*api, bit);
    if (part.empty()) continue;
    if (!text.empty()) text += ", ";
    text += part;
  }
  if (!text.empty()) return text;
  // Reached when neither the whole status nor any of the three bits has a library text.
  return "Unknown PCAN error " + IntToHex(Error, 8);
}

bool TPCANBasic::DLLisLoaded() { return currentApi() != nullptr; }

// This name is fixed; it does not depend on the file that PCANBasicBind actually loaded.
std::string TPCANBasic::GetDLLname() { return "PCANBASIC.DLL"; }

std::string TPCANBasic::FilterModeToText(TPCANMode Mode) {
  switch (Mode) {
    case kPcanModeStandard:
      return "Mode is Standard (11-bit identifier)";
    case kPcanModeExtended:
      return "Mode is Extended (29-bit identifier)";
    // Any value other than the two filter modes is reported with its number.
    default:
      return "Not a filter mode: " + std::to_string(Mode);
  }
}
