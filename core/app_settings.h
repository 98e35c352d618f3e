#pragma once
// TAppSettings: an ordered list of "name=value" lines kept in a text file
// (the tool's settings, configuration export and import files, the archive's
// "StoreData.ini").
//
// - Names compare without regard to ASCII case; lines keep file order; the
//   first line of a name counts. Lines without "=" are kept but have no name.
// - Reading a missing key appends it with its default (without saving), so
//   a saved file lists every key the program asked for.
// - Values are text: Boolean "True"/"False" (read case-exact: anything but
//   "True" is false), integers in decimal, Double as the shortest decimal
//   text with the object's decimal separator, a not-a-number Double as an
//   empty value. Storing an empty value removes the line.
// - A name holding "=", CR or LF is refused (nothing stored or appended; the
//   call reports it, see SetErrorHandler); CR and LF in a value are each
//   replaced by a blank, so every value stays on its line.
// - Files are read and written through core/text_file.h (byte-order mark
//   honoured and written back, LF line ends).
// - Look-ups go through an index of the lower-cased names, so reading n keys
//   (present or appended) takes time linear in n.
// One object is used by one thread at a time.
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/number_text.h"

// True when name can be a settings key: no "=", CR or LF.
bool IsValidSettingsName(const std::string& name);

class TAppSettings {
 public:
  using TErrorHandler = std::function<void(const std::string& text)>;

  // Holds only "AutoSaveSettings=False"; formatSettings is used for every
  // Double (the user's settings unless a caller gives others).
  explicit TAppSettings(const TFormatSettings& formatSettings = DefaultFormatSettings());

  // Replaces all lines by the file's (a missing file is created empty
  // first); Filename := FileName. Raises EFileError.
  void LoadFromFile(const std::string& FileName);
  // Sets "INI_Version" to VersionFormat, then writes all lines to Filename
  // when it is not empty. Raises EFileError.
  void SaveSettings();
  void SaveSettings(const std::string& FileName);

  // Typed reads; a missing key is appended with Default's text and Default
  // returned. Integer and Double texts that are no number raise
  // EConvertError and leave the line as it is. A refused name returns
  // Default.
  bool GetValue(const std::string& Name, bool Default);
  // The first character of the value; Default when the value is empty.
  char GetValue(const std::string& Name, char Default);
  // Empty value: not-a-number. The text's decimal separator is normalised
  // to the object's before conversion.
  double GetValue(const std::string& Name, double Default);
  int32_t GetValue(const std::string& Name, int32_t Default);
  std::string GetValue(const std::string& Name, const std::string& Default);
  std::string GetValue(const std::string& Name, const char* Default);
  // The value read as a 64-bit decimal number, cut to 32 bits.
  uint32_t GetUValue(const std::string& Name, uint32_t Default);
  bool IsEnabled(const std::string& Name, bool Default);

  // Typed writes. When the stored text (empty when the name has no line)
  // differs from the new one, it is stored and, with AutoSaveSettings set,
  // the file saved (EFileError on failure). False only when the name is
  // refused.
  bool SetValue(const std::string& Name, const std::string& Wert);
  bool SetValue(const std::string& Name, const char* Wert);
  bool SetValue(const std::string& Name, bool Wert);
  bool SetValue(const std::string& Name, double Wert);
  bool SetValue(const std::string& Name, int32_t Wert);
  bool SetUValue(const std::string& Name, uint32_t Wert);

  bool AutoSaveSettings() const { return FAutoSaveSettings; }
  // Sets the field, then SetValue("AutoSaveSettings", Value). The file's own
  // line is never read back into the field.
  void SetAutoSaveSettings(bool Value);
  const std::string& Filename() const { return FFilename; }
  const TFormatSettings& FormatSettings() const { return FFormatSettings; }
  // The last load found at least one line.
  bool ValuesLoaded() const { return FValuesLoaded; }
  // Reads "INI_Version" (appending 0 when missing) into the field.
  int32_t VersionFormat();
  // Raises the version written on save; a lower value is ignored.
  void SetVersionFormat(int32_t Value);

  // Deletes every line whose name begins with Prefix (ASCII case ignored);
  // an empty Prefix removes nothing.
  void RemoveKeys(const std::string& Prefix);
  // Some line's name begins with Prefix.
  bool TestKeys(const std::string& Prefix) const;

  // The lines as they would be saved.
  const std::vector<std::string>& Lines() const { return FLines; }
  int Count() const { return static_cast<int>(FLines.size()); }
  // Index of the first line named Name, or -1.
  int IndexOfName(const std::string& Name) const;

  // Refusals (a name with "=", CR or LF) are reported to this handler, one
  // line of text each; the owner binds it to its log. The last text is kept
  // in LastError().
  void SetErrorHandler(TErrorHandler handler) { FOnError = std::move(handler); }
  const std::string& LastError() const { return FLastError; }

 private:
  bool checkName(const std::string& Name, const char* method);
  // The value of Name's line; false when there is none.
  bool findValue(const std::string& Name, std::string* value) const;
  void appendLine(const std::string& Name, const std::string& text);
  // The index of the first line of each name, after lines were removed.
  void reindex();
  void indexLine(size_t i);
  // Stores text (empty removes the line); true when something changed.
  bool store(const std::string& Name, const std::string& text);

  std::vector<std::string> FLines;
  std::unordered_map<std::string, size_t> FIndex;  // lower-cased name -> its first line
  bool FAutoSaveSettings = false;
  std::string FFilename;
  bool FValuesLoaded = false;
  int32_t FVersionFormat = 0;
  TFormatSettings FFormatSettings;
  bool FWriteByteOrderMark = false;
  TErrorHandler FOnError;
  std::string FLastError;
};
