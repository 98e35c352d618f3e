/*
 * Keeps settings as an ordered list of "Name=value" lines plus a map from each lower-cased name to
 * its line position, so lookups are case-insensitive and take constant time on average. Getters
 * append a missing name with the default, so reading also fills the list. Setters replace a line
 * in place, append a new one, or erase it when the value is empty. An erase shifts positions and
 * forces a full reindex, while an append indexes only the new line. Saving first stores the
 * INI_Version line.
 */
#include "core/app_settings.h"

#include <cmath>
#include <limits>

#include "core/text_file.h"
#include "core/text_utils.h"

// An '=' in a name would split the line at the wrong place when read back; CR or LF would break
// the line.
bool IsValidSettingsName(const std::string& name) { return name.find_first_of("=\r\n") == std::string::npos; }

TAppSettings::TAppSettings(const TFormatSettings& formatSettings) : FFormatSettings(formatSettings) {
  // On an empty list this appends the AutoSaveSettings line, so a fresh object already holds one
  // line.
  FAutoSaveSettings = GetValue("AutoSaveSettings", false);
}

// Records the refusal in FLastError and reports it through FOnError when one is set.
bool TAppSettings::checkName(const std::string& Name, const char* method) {
  if (IsValidSettingsName(Name)) return true;
  FLastError = std::string("TAppSettings.") + method + " refused name with \"=\", CR or LF: \"" +
               ReplaceLineBreaks(Name, ' ') + "\"";
  if (FOnError) FOnError(FLastError);
  return false;
}

int TAppSettings::IndexOfName(const std::string& Name) const {
  const auto it = FIndex.find(LowerCase(Name));
  return it == FIndex.end() ? -1 : static_cast<int>(it->second);
}

// emplace leaves an existing key untouched, so a later duplicate line never shadows the first;
// lines without '=' are not indexed.
void TAppSettings::indexLine(size_t i) {
  const size_t eq = FLines[i].find('=');
  // The first line of a name counts.
  if (eq != std::string::npos) FIndex.emplace(LowerCase(FLines[i].substr(0, eq)), i);
}

// Needed after any erase, because every later line's position moves down.
void TAppSettings::reindex() {
  FIndex.clear();
  for (size_t i = 0; i < FLines.size(); ++i) indexLine(i);
}

bool TAppSettings::findValue(const std::string& Name, std::string* value) const {
  int i = IndexOfName(Name);
  if (i < 0) return false;
  const std::string& line = FLines[i];
  *value = line.substr(line.find('=') + 1);
  return true;
}

void TAppSettings::appendLine(const std::string& Name, const std::string& text) {
  FLines.push_back(Name + "=" + ReplaceLineBreaks(text, ' '));
  indexLine(FLines.size() - 1);
}

// Returns whether the list changed. An empty text erases the line: "5" set to "" erases it, and an
// absent name set to "" compares equal and changes nothing. A replaced line takes the caller's
// spelling of the name, and its index entry stays valid because the lower-cased key is the same.
bool TAppSettings::store(const std::string& Name, const std::string& text) {
  std::string present;
  int i = IndexOfName(Name);
  if (i >= 0) present = FLines[i].substr(FLines[i].find('=') + 1);
  if (present == text) return false;
  if (text.empty()) {
    FLines.erase(FLines.begin() + i);  // present is not empty, so the line exists
    reindex();
  } else if (i >= 0) {
    FLines[i] = Name + "=" + text;
  } else {
    appendLine(Name, text);
  }
  return true;
}

void TAppSettings::LoadFromFile(const std::string& FileName) {
  FFilename = FileName;
  CreateEmptyFileIfMissing(FileName);
  TTextFileContent content = LoadTextFileLines(FileName);
  FLines = std::move(content.Lines);
  reindex();
  FWriteByteOrderMark = content.HadByteOrderMark;
  // An empty or newly created file leaves FValuesLoaded false.
  FValuesLoaded = !FLines.empty();
}

void TAppSettings::SaveSettings() {
  // Stored directly: going through SetValue would save twice under AutoSave.
  store("INI_Version", std::to_string(FVersionFormat));
  // Without a file name the version line is stored only in memory.
  if (!FFilename.empty()) SaveTextFileLines(FFilename, FLines, FWriteByteOrderMark);
}

void TAppSettings::SaveSettings(const std::string& FileName) {
  FFilename = FileName;
  SaveSettings();
}

bool TAppSettings::GetValue(const std::string& Name, bool Default) {
  if (!checkName(Name, "GetValue")) return Default;
  std::string v;
  // Only the exact text "True" reads as true; any other value reads as false.
  if (findValue(Name, &v)) return v == "True";
  appendLine(Name, BoolText(Default));
  return Default;
}

char TAppSettings::GetValue(const std::string& Name, char Default) {
  if (!checkName(Name, "GetValue")) return Default;
  std::string v;
  if (findValue(Name, &v)) return v.empty() ? Default : v[0];
  appendLine(Name, std::string(1, Default));
  return Default;
}

double TAppSettings::GetValue(const std::string& Name, double Default) {
  if (!checkName(Name, "GetValue")) return Default;
  std::string v;
  if (findValue(Name, &v)) {
    // An empty value stands for NaN, matching the empty text that a NaN default appends.
    if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
    return StrToFloat(NormalizeDecimalSeparator(v, FFormatSettings.DecimalSeparator), FFormatSettings);
  }
  appendLine(Name, std::isnan(Default) ? std::string() : FloatToShortest(Default, FFormatSettings));
  return Default;
}

int32_t TAppSettings::GetValue(const std::string& Name, int32_t Default) {
  if (!checkName(Name, "GetValue")) return Default;
  std::string v;
  if (findValue(Name, &v)) return StrToInt(v);
  appendLine(Name, std::to_string(Default));
  return Default;
}

std::string TAppSettings::GetValue(const std::string& Name, const std::string& Default) {
  if (!checkName(Name, "GetValue")) return Default;
  std::string v;
  if (findValue(Name, &v)) return v;
  appendLine(Name, Default);
  return Default;
}

std::string TAppSettings::GetValue(const std::string& Name, const char* Default) {
  return GetValue(Name, std::string(Default ? Default : ""));
}

uint32_t TAppSettings::GetUValue(const std::string& Name, uint32_t Default) {
  if (!checkName(Name, "GetUValue")) return Default;
  std::string v;
  // Parsed as 64-bit and then truncated to 32 bits, so "-1" gives 4294967295 and "4294967296"
  // gives 0.
  if (findValue(Name, &v)) return static_cast<uint32_t>(StrToInt64(v));
  appendLine(Name, std::to_string(Default));
  return Default;
}

bool TAppSettings::IsEnabled(const std::string& Name, bool Default) { return GetValue(Name, Default); }

bool TAppSettings::SetValue(const std::string& Name, const std::string& Wert) {
  if (!checkName(Name, "SetValue")) return false;
  // Saves only when the value changed and autosave is on. A bad name is the only case that returns
  // false.
  if (store(Name, ReplaceLineBreaks(Wert, ' ')) && FAutoSaveSettings) SaveSettings();
  return true;
}

bool TAppSettings::SetValue(const std::string& Name, const char* Wert) {
  return SetValue(Name, std::string(Wert ? Wert : ""));
}

bool TAppSettings::SetValue(const std::string& Name, bool Wert) { return SetValue(Name, std::string(BoolText(Wert))); }

bool TAppSettings::SetValue(const std::string& Name, double Wert) {
  return SetValue(Name, std::isnan(Wert) ? std::string() : FloatToShortest(Wert, FFormatSettings));
}

bool TAppSettings::SetValue(const std::string& Name, int32_t Wert) { return SetValue(Name, std::to_string(Wert)); }

bool TAppSettings::SetUValue(const std::string& Name, uint32_t Wert) { return SetValue(Name, std::to_string(Wert)); }

void TAppSettings::SetAutoSaveSettings(bool Value) {
  // The flag is set first, so enabling saves the file at once, while disabling stores the change
  // without saving.
  FAutoSaveSettings = Value;
  SetValue("AutoSaveSettings", Value);
}

int32_t TAppSettings::VersionFormat() {
  FVersionFormat = GetValue("INI_Version", int32_t{0});
  return FVersionFormat;
}

void TAppSettings::SetVersionFormat(int32_t Value) {
  // The format version only ever rises, so the highest value set wins at save time.
  if (Value > FVersionFormat) FVersionFormat = Value;
}

void TAppSettings::RemoveKeys(const std::string& Prefix) {
  // Returns early so an empty prefix never reaches the erase.
  if (Prefix.empty()) return;
  std::erase_if(FLines, [&](const std::string& line) {
    const size_t eq = line.find('=');
    // The prefix is matched, ignoring case, against the name part only, never against the value.
    return eq != std::string::npos && StartsWithNoCase(std::string_view(line).substr(0, eq), Prefix);
  });
  reindex();
}

bool TAppSettings::TestKeys(const std::string& Prefix) const {
  for (const auto& line : FLines) {
    size_t eq = line.find('=');
    if (eq != std::string::npos && StartsWithNoCase(std::string_view(line).substr(0, eq), Prefix)) return true;
  }
  return false;
}
