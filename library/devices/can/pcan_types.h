#pragma once
// The C interface of the CAN adapter's library, as this program calls it:
// ten functions with the standard C calling convention. The fake library of
// the tests implements the same declarations.
#include <cstdint>

extern "C" {

typedef uint16_t TPCANHandle;     // channel handle
typedef uint16_t TPCANBaudrate;   // bit-rate code
typedef uint32_t TPCANStatus;     // 0 = no error
typedef uint8_t TPCANType;        // hardware type
typedef uint8_t TPCANMode;        // filter mode
typedef uint8_t TPCANParameter;   // parameter number
typedef uint16_t TPCANLanguage;   // language of error texts

// One CAN message: 32-bit identifier, message type, length (0 to 8), data.
struct TPCANMsg {
  uint32_t ID;
  uint8_t MSGTYPE;
  uint8_t LEN;
  uint8_t DATA[8];
};

typedef TPCANStatus (*TPCAN_Initialize)(TPCANHandle, TPCANBaudrate, TPCANType, uint32_t, uint16_t);
typedef TPCANStatus (*TPCAN_Uninitialize)(TPCANHandle);
typedef TPCANStatus (*TPCAN_Reset)(TPCANHandle);
typedef TPCANStatus (*TPCAN_GetStatus)(TPCANHandle);
// The third argument is the adapter's time-stamp record; this program passes
// none (null).
typedef TPCANStatus (*TPCAN_Read)(TPCANHandle, TPCANMsg*, void*);
typedef TPCANStatus (*TPCAN_Write)(TPCANHandle, TPCANMsg*);
typedef TPCANStatus (*TPCAN_FilterMessages)(TPCANHandle, uint32_t, uint32_t, TPCANMode);
typedef TPCANStatus (*TPCAN_GetValue)(TPCANHandle, TPCANParameter, void*, uint32_t);
typedef TPCANStatus (*TPCAN_SetValue)(TPCANHandle, TPCANParameter, void*, uint32_t);
typedef TPCANStatus (*TPCAN_GetErrorText)(TPCANStatus, TPCANLanguage, char*);

}  // extern "C"
