/*
 * Saves a device's configuration record as a settings file of named keys and reads it back. Text
 * fields are converted from device text to UTF-8 on writing and back on reading. Numbers are
 * written unsigned, except HardFeature, which goes through SetValue as a signed 32-bit value.
 * ReadConfigIni fills a copy of the record and copies it back only at the end, so a load or
 * conversion that throws leaves the caller's record as it was.
 */
#include "tool/ui/config_ini.h"

#include <exception>

#include "core/app_settings.h"

namespace tool {

// Each field maps to one key, and the names must match those ReadConfigIni looks up. A key it
// cannot find takes its default instead.
void WriteConfigIni(const std::string &file, const TQX_FlashVariables &rec) {
  TAppSettings ini;
  ini.SetValue("IpAddress", DeviceTextToUtf8(rec.IPAddress));
  ini.SetValue("Subnetmask", DeviceTextToUtf8(rec.Subnetmask));
  ini.SetValue("Gateway", DeviceTextToUtf8(rec.Gateway));
  ini.SetUValue("CANrx", rec.CANRxID);
  ini.SetUValue("CANtx", rec.CANTxID);
  ini.SetValue("NickName", DeviceTextToUtf8(rec.NickName));
  ini.SetValue("HardFeature", static_cast<int32_t>(rec.HardFeature));
  ini.SetUValue("HardFeature32", rec.HardFeature32);
  ini.SetUValue("Customer", rec.Customer);
  ini.SetUValue("Reserved", rec.ReservedInt9);
  ini.SetValue("ReservedString", DeviceTextToUtf8(rec.ReservedString1));
  ini.SetUValue("PPI", rec.PPI);
  ini.SaveSettings(file);
}

bool ReadConfigIni(const std::string &file, TQX_FlashVariables &rec, std::string &ErrorText) {
  TQX_FlashVariables out = rec;
  TAppSettings ini;
  // key stays empty while LoadFromFile runs, so a failure there reports the exception's own text
  // rather than naming a key.
  const char *key = "";
  try {
    ini.LoadFromFile(file);
    key = "IpAddress";
    out.IPAddress = Utf8ToDeviceText(ini.GetValue(key, ""));
    key = "Subnetmask";
    out.Subnetmask = Utf8ToDeviceText(ini.GetValue(key, ""));
    key = "Gateway";
    out.Gateway = Utf8ToDeviceText(ini.GetValue(key, ""));
    key = "CANrx";
    out.CANRxID = ini.GetUValue(key, 0xFFFFFFFFu);
    key = "CANtx";
    out.CANTxID = ini.GetUValue(key, 0xFFFFFFFFu);
    key = "NickName";
    out.NickName = Utf8ToDeviceText(ini.GetValue(key, ""));
    key = "HardFeature";
    // Only the low byte of the stored number is kept: a stored 0x1234 reads back as 0x34.
    out.HardFeature = static_cast<uint16_t>(ini.GetValue(key, int32_t{0}) & 0xFF);
    key = "HardFeature32";
    out.HardFeature32 = ini.GetUValue(key, 0);
    key = "Customer";
    out.Customer = ini.GetUValue(key, 0);
    key = "Reserved";
    out.ReservedInt9 = ini.GetUValue(key, 0);
    key = "ReservedString";
    out.ReservedString1 = Utf8ToDeviceText(ini.GetValue(key, ""));
    key = "PPI";
    out.PPI = ini.GetUValue(key, 0x90000u);
  } catch (const std::exception &e) {
    // key is the last one assigned before the throw, so a bad CANtx value gives "Invalid value for
    // CANtx in " followed by the file name.
    ErrorText = *key ? "Invalid value for " + std::string(key) + " in " + file : std::string(e.what());
    return false;
  }
  // Reached only when every key converted.
  rec = out;
  return true;
}

}  // namespace tool
