#include "library/archive/store_data.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <unordered_set>

#include "core/app_settings.h"
#include "core/archive_time.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "core/program_paths.h"
#include "core/text_file.h"
#include "core/text_utils.h"
#include "platform/data_file.h"
#include "platform/paths.h"
#include "platform/system_error.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kOneMinuteMs = 60 * 1000;
constexpr int64_t kOneHourMs = 60 * kOneMinuteMs;
// Files are built under this suffix and renamed into place; it is not
// ".dat", so no listing of minute or hour files ever sees a half-built one.
constexpr const char* kBuildSuffix = ".new";

TDateTime plusMs(TDateTime t, int64_t ms) { return TDateTime{t.Ms + ms}; }

bool fileExists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool dirExists(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool deleteFile(const std::string& path) {
  std::error_code ec;
  return fs::remove(path, ec) && !ec;
}

std::string baseName(const std::string& path) {
  const size_t p = path.find_last_of('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

std::string dirPart(const std::string& path) {
  const size_t p = path.find_last_of('/');
  return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

// The stamp a minute or hour file is named by; 0 for a name that is no date.
TDateTime stampOfFile(const std::string& path) {
  try {
    return ArchiveStrToDateTime(baseName(path).substr(0, 15));
  } catch (const EConvertError&) {
    return TDateTime{};
  }
}

// "YYYYMMDD_hhnnss.dat"
bool isStampFileName(const std::string& name) {
  const std::string_view n = name;
  return n.size() == 19 && AllDigits(n.substr(0, 8)) && n[8] == '_' && AllDigits(n.substr(9, 6)) &&
         n.substr(15) == ".dat";
}

// The sorted names (not paths) in dir that begin with prefix and end with suffix.
std::vector<std::string> listNames(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (!it->is_regular_file(ec2)) continue;
    std::string n = it->path().filename().string();
    if (n.size() >= prefix.size() + suffix.size() && n.compare(0, prefix.size(), prefix) == 0 &&
        n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Writes the bytes beside fileName, then renames them over it; raises
// EFileError with the system's reason.
void writeFileReplacing(const std::string& fileName, const std::string& bytes) {
  const std::string temp = fileName + kBuildSuffix;
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw EFileError("Cannot create file " + temp);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      out.close();
      deleteFile(temp);
      throw EFileError("Cannot write file " + temp);
    }
  }
  std::error_code ec;
  fs::rename(temp, fileName, ec);
  if (ec) {
    deleteFile(temp);
    throw EFileError("Cannot rename " + temp + ": " + ec.message());
  }
}

// Bytes that are records from the first byte to the last.
bool wholeRecords(const std::string& bytes) {
  try {
    for (size_t pos = 0; pos < bytes.size();) StoreDataRecordFromBytes(bytes, pos);
    return true;
  } catch (const EStoreDataError&) {
    return false;
  }
}

// The names a damaged file may be kept under, in the order they are tried:
// not ".dat", so no listing of minute or hour files takes them. The first is
// <file>.<stamp>.damaged; when the same file was set aside in the same second
// before (a restart, a clock set back), a number follows the stamp.
constexpr int kMaxAsideNames = 1000;

std::string asideName(const std::string& path, TDateTime stamp, int n) {
  return path + "." + DateTimeToArchiveStr(stamp) + (n > 1 ? "." + std::to_string(n) : std::string()) + ".damaged";
}

}  // namespace

std::vector<std::string> SplitStoredStrings(const std::string& data, std::string* dropped) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t n = static_cast<uint8_t>(data[pos]);
    if (data.size() - pos - 1 < n) break;
    out.push_back(data.substr(pos, n + 1));
    pos += n + 1;
  }
  if (dropped) *dropped = data.substr(pos);
  return out;
}

TStoreDataClass::TStoreDataClass(int aLogId, const std::string& aRootPath)
    : FLogId(aLogId), FLoader(std::make_unique<TStoreDataLoader>(aLogId)) {
  FRootPath = aRootPath;
  if (FRootPath.empty() || (FRootPath.back() != '/' && FRootPath.back() != '\\')) FRootPath += '/';
  Log(FLogId, "### Store.RootPath=" + FRootPath);
  FCurrentPath = FRootPath + kStoreCurrentFolder + "/";
  FArchivePath = FRootPath + kStoreArchiveFolder + "/";
  if (!dirExists(FCurrentPath)) {
    const std::string msg = CheckExclusive();
    if (!msg.empty()) throw EStoreDataError(msg);
    return;
  }
  // An earlier run left its files: the folder is held before any of them is
  // read, built or deleted, so that of two stores started at once only one
  // resumes the run, and the other touches nothing.
  const std::string msg = takeLock();
  if (!msg.empty()) throw EStoreDataError(msg);
  LoadStoreState();
  // From now on the state file speaks for this run, killed or not.
  saveState();
}

TStoreDataClass::~TStoreDataClass() {
  try {
    ForceSaveData();
  } catch (const std::exception& e) {
    reportError(std::string(" Error on saving at shutdown: ") + e.what());
  }
  UnLockExclusive();
}

void TStoreDataClass::SetOnError(TNotifyError handler) {
  FOnError = handler;
  FLoader->SetOnError(std::move(handler));
}

void TStoreDataClass::reportError(const std::string& text) {
  if (FOnError)
    FOnError(text);
  else
    LogError(FLogId, "### Store" + text);
}

void TStoreDataClass::createFolders() {
  if (!dirExists(FArchivePath) && platform::ForceDirectories(FArchivePath))
    Log(FLogId, "### Store.Archivepath created: " + FArchivePath);
  if (!dirExists(FCurrentPath) && platform::ForceDirectories(FCurrentPath))
    Log(FLogId, "### Store.Currentpath created: " + FCurrentPath);
}

void TStoreDataClass::SetStorageEnabled(bool Value) {
  if (Value == FStorageEnabled) return;
  FStorageEnabled = Value;
  if (Value) {
    FCheckDirectories = !LockExclusive().empty();
    if (!FCheckDirectories) createFolders();
  } else {
    FCheckDirectories = true;
  }
}

bool TStoreDataClass::startMinute() {
  const TDateTime now = NowUTCSeconds();
  FCurrentStartTime = SetTimeSecond(now, 0);
  FCurrentFilename = FCurrentPath + DateTimeToArchiveStr(FCurrentStartTime) + ".dat";
  FStartCurrentTime = now;
  // A file of this minute is there already (a run ended in this minute, or
  // the clock was set back): the minute goes on with its strings and its
  // start, as a restored one does. Written over, its strings would be lost.
  if (!fileExists(FCurrentFilename) || !takeUpMinute(FCurrentFilename, ".TakeData")) return false;
  Log(FLogId, "### Store.TakeData: minute file taken up again: " + FCurrentFilename);
  return true;
}

bool TStoreDataClass::takeUpMinute(const std::string& path, const char* method) {
  std::string content;
  std::vector<TStoreDataRecord> records;
  std::vector<std::string> strings;
  std::string dropped;
  try {
    if (!FLoader->LoadFromFile(path, content)) throw EStoreDataError("cannot be read");
    for (size_t pos = 0; pos < content.size();) records.push_back(StoreDataRecordFromBytes(content, pos));
    for (const auto& r : records) {
      std::string rest;
      for (auto& text : SplitStoredStrings(r.Data, &rest)) strings.push_back(std::move(text));
      dropped += rest;
    }
    if (strings.empty() && !dropped.empty()) throw EStoreDataError("no stored string");
  } catch (const EStoreDataError&) {
    setAside(path);
    std::erase(FArchiveList, path);
    return false;
  }
  if (!dropped.empty())
    reportError(std::string(method) + ": " + std::to_string(dropped.size()) + " bytes dropped from " + path);
  if (strings.empty()) return false;  // nothing in it to keep
  // The file stays until the minute is written again under its name: a run
  // killed meanwhile must not take its strings along.
  FStartCurrentTime = records.front().StartTime;
  FDataList = std::move(strings);
  FCurrentFileHolds = FDataList.size();
  std::erase(FArchiveList, path);
  return true;
}

void TStoreDataClass::TakeData(const std::string& Data) {
  if (!FStorageEnabled || Data.empty()) return;
  const TDateTime now = NowUTCSeconds();
  if (FCheckDirectories) {
    std::string msg = CheckExclusive();
    if (msg.empty()) msg = LockExclusive();
    if (!msg.empty()) throw EStoreDataError(msg);
    createFolders();
    FCheckDirectories = false;
  }
  bool saveNow = FIniStartTime.Ms > 0;  // the first string after a restart
  if (saveNow) {
    resumeAfterRestart(now);
    FIniStartTime = TDateTime{};
  }
  if (FCurrentFilename.empty() && startMinute()) saveNow = true;
  if (FArchiveFilename.empty()) {
    FArchiveFilename = GetArchiveFilename(FCurrentStartTime);
    FStartArchiveTime = now;
  }
  FDataList.push_back(Data);
  if (plusMs(FCurrentStartTime, kOneMinuteMs) > now) {
    if (saveNow) saveState();
    return;
  }
  // The minute is over; the string just added still belongs to it.
  if (!SaveToFile(FDataList, FCurrentFilename, FStartCurrentTime)) return;
  closeMinute();
  startMinute();
  if (DecodeDateTime(FCurrentStartTime).minute == 0 && SaveArchive(FArchiveList, FArchiveFilename, true)) {
    FArchiveList.clear();
    FArchiveFilename = GetArchiveFilename(FCurrentStartTime);
    FStartArchiveTime = NowUTCSeconds();
  }
  saveState();
}

void TStoreDataClass::closeMinute() {
  FDataList.clear();
  FCurrentFileHolds = 0;
  // A minute written again under a name the list has is joined once.
  if (std::find(FArchiveList.begin(), FArchiveList.end(), FCurrentFilename) == FArchiveList.end())
    FArchiveList.push_back(FCurrentFilename);
}

// The first string after a restart: a restored minute or hour that is over
// by now is closed, one that still runs goes on.
void TStoreDataClass::resumeAfterRestart(TDateTime now) {
  if (!FCurrentFilename.empty()) {
    if (plusMs(FIniStartTime, kOneMinuteMs) <= now) {
      if (FDataList.empty()) {
        FCurrentFilename.clear();
      } else if (SaveToFile(FDataList, FCurrentFilename, FStartCurrentTime)) {
        closeMinute();
        FCurrentFilename.clear();
      }
    } else {
      FCurrentStartTime = FIniStartTime;
    }
  }
  if (!FArchiveFilename.empty() && plusMs(SetTimeMinute(FIniStartTime, 0), kOneHourMs) <= now &&
      FCurrentStartTime.Ms == 0) {
    if (SaveArchive(FArchiveList, FArchiveFilename, true)) {
      FArchiveList.clear();
      FArchiveFilename.clear();
    }
  }
}

bool TStoreDataClass::SaveToFile(const std::vector<std::string>& list, const std::string& fileName,
                                 TDateTime startTime) {
  try {
    size_t len = 0;
    for (const auto& s : list) len += s.size();
    if (len > static_cast<size_t>(INT32_MAX)) throw EStoreDataError("minute too large");
    std::string bytes = StoreDataRecordHeader(startTime, NowUTCSeconds(), static_cast<int32_t>(len));
    bytes.reserve(bytes.size() + len);
    for (const auto& s : list) bytes += s;
    Log(FLogId, "### Store.SaveToFile: " + fileName);
    writeFileReplacing(fileName, bytes);
    if (FFileWrittenHook) FFileWrittenHook(fileName);
    return true;
  } catch (const std::exception& e) {
    reportError(" Error on saving current file: " + fileName + "\r\n" + e.what());
    return false;
  }
}

bool TStoreDataClass::setAside(const std::string& path) {
  // What is wrong where, for whoever looks at the file later.
  const std::string fault = FLoader->RecordFileFault(path);
  const TDateTime now = NowUTCSeconds();
  // A file set aside before is the only place its strings live: never
  // replaced, so the next free name is taken.
  for (int n = 1; n <= kMaxAsideNames; ++n) {
    const std::string aside = asideName(path, now, n);
    int err = 0;
    switch (platform::RenameNoReplace(path, aside, &err)) {
      case platform::RenameResult::NameTaken:
        continue;
      case platform::RenameResult::Failed:
        reportError(" Error on setting aside " + path + "\r\n" + platform::SystemErrorText(err));
        return false;
      case platform::RenameResult::Done:
        if (!fault.empty()) reportError(": " + fault);
        reportError(": " + path + " cannot be read as records, set aside as " + aside);
        return true;
    }
  }
  reportError(" Error on setting aside " + path + "\r\nno free name");
  return false;
}

TStoreDataClass::THourPlan TStoreDataClass::planHourFile(const std::string& hourFile,
                                                        const std::vector<std::string>& minuteFiles) {
  THourPlan plan;
  plan.held.assign(minuteFiles.size(), false);
  if (!fileExists(hourFile)) return plan;
  std::string bytes;
  if (!FLoader->LoadFromFile(hourFile, bytes)) {
    plan.readable = plan.allHeld = false;
    return plan;
  }
  struct Span {
    TDateTime start;
    size_t begin, dataBegin, end;
    bool inAMinute;   // a minute holds it as it is: it stays, that minute is not joined again
    bool grownInto;   // a minute holds its strings and more: the minute takes its place
  };
  std::vector<Span> records;
  try {
    for (size_t pos = 0; pos < bytes.size();) {
      const size_t begin = pos;
      const TStoreDataRecord r = StoreDataRecordFromBytes(bytes, pos);
      records.push_back({r.StartTime, begin, pos - r.Data.size(), pos, false, false});
    }
  } catch (const EStoreDataError& e) {
    // The records before the damage go on; the file itself is set aside.
    reportError(".SaveArchive: " + hourFile + " cannot be read whole: " + e.what());
    plan.damaged = true;
    plan.allHeld = false;
  }
  for (size_t i = 0; i < minuteFiles.size(); ++i) {
    std::string content;
    if (minuteFiles[i] == hourFile || !fileExists(minuteFiles[i]) || !FLoader->LoadFromFile(minuteFiles[i], content))
      continue;
    size_t end = 0;
    TStoreDataRecord minute;
    try {
      minute = StoreDataRecordFromBytes(content, end);
    } catch (const EStoreDataError&) {
      continue;
    }
    for (auto& r : records) {
      const size_t len = r.end - r.dataBegin;
      if (r.start != minute.StartTime || minute.Data.size() < len ||
          minute.Data.compare(0, len, bytes, r.dataBegin, len) != 0)
        continue;
      if (end == r.end - r.begin && content.compare(0, end, bytes, r.begin, end) == 0) {
        r.inAMinute = true;
        plan.held[i] = true;
      } else {
        r.grownInto = true;
      }
    }
  }
  for (const auto& r : records) {
    if (!r.grownInto || r.inAMinute) plan.kept.append(bytes, r.begin, r.end - r.begin);
    if (!r.grownInto && !r.inAMinute) plan.allHeld = false;
  }
  return plan;
}

bool TStoreDataClass::SaveArchive(const std::vector<std::string>& list, const std::string& fileName,
                                  bool deleteFiles) {
  const std::string temp = fileName + kBuildSuffix;
  std::vector<std::string> joined;
  try {
    // An hour file that is there already (an earlier run's, or one of a time
    // the clock has come back to) loses none of its minutes and takes none
    // twice.
    const THourPlan plan = planHourFile(fileName, list);
    if (!plan.readable) throw EFileError("Cannot read file " + fileName);
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw EFileError("Cannot create file " + temp);
    Log(FLogId, "### Store.SaveArchive: " + fileName);
    out.write(plan.kept.data(), static_cast<std::streamsize>(plan.kept.size()));
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i] == fileName || std::find(joined.begin(), joined.end(), list[i]) != joined.end()) continue;
      if (plan.held[i]) {
        joined.push_back(list[i]);
        continue;
      }
      if (FArchiveWriteHook) FArchiveWriteHook(i);
      std::string content;
      if (!FLoader->LoadFromFile(list[i], content)) {
        reportError(".SaveArchive: Can't read file: " + list[i]);
        continue;
      }
      if (!wholeRecords(content)) {  // joined, it would make the whole hour file unreadable
        reportError(".SaveArchive: Can't read file: " + list[i]);
        setAside(list[i]);
        continue;
      }
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
      if (!out) throw EFileError("Cannot write file " + temp);
      joined.push_back(list[i]);
    }
    out.flush();
    if (!out) throw EFileError("Cannot write file " + temp);
    out.close();
    std::error_code ec;
    if (plan.damaged && !setAside(fileName)) throw EFileError("Cannot rename " + fileName);
    fs::rename(temp, fileName, ec);
    if (ec) throw EFileError("Cannot rename " + temp + ": " + ec.message());
    if (FFileWrittenHook) FFileWrittenHook(fileName);
  } catch (const std::exception& e) {
    deleteFile(temp);
    reportError(" Error on saving archive file: " + fileName + "\r\n" + e.what());
    return false;
  }
  // Only a complete hour file lets its minute files go.
  if (deleteFiles) {
    for (const auto& f : joined)
      if (deleteFile(f)) Log(FLogId, "### SaveArchive: File deleted: " + f);
  }
  return true;
}

TDateTime TStoreDataClass::stateStartTime() const {
  // A restarted store that stored nothing still owns the restored minute:
  // without its start the next run would take the hour's state for old.
  return FCurrentStartTime.Ms > 0 ? FCurrentStartTime : FIniStartTime;
}

void TStoreDataClass::fillState(TAppSettings& ini, size_t dataListCount, const std::vector<std::string>& list) {
  ini.SetErrorHandler([this](const std::string& t) { reportError(".ForceSaveData: " + t); });
  const TDateTime start = stateStartTime();
  if (start.Ms > 0) ini.SetValue("CurrentStartTime", DateTimeToArchiveStr(start));
  ini.SetValue("DataListCount", static_cast<int32_t>(dataListCount));
  ini.SetValue("ArchivFileName", FArchiveFilename);
  ini.SetValue("ArchivListCount", static_cast<int32_t>(list.size()));
  for (size_t i = 0; i < list.size(); ++i) ini.SetValue("CurrentFile" + std::to_string(i + 1), list[i]);
}

void TStoreDataClass::writeState(TAppSettings& ini) {
  if (!dirExists(FCurrentPath)) return;
  try {
    ini.SaveSettings(FCurrentPath + kStoreStateFileName);
  } catch (const std::exception& e) {
    reportError(" Error on saving " + FCurrentPath + kStoreStateFileName + "\r\n" + e.what());
  }
}

void TStoreDataClass::ForceSaveData() {
  if (!FExclusiveLocked) return;
  size_t dataListCount = FDataList.size();
  if (!FDataList.empty()) {
    if (SaveToFile(FDataList, FCurrentFilename, FStartCurrentTime))
      closeMinute();
    else
      dataListCount = 0;  // nothing of the minute to resume from
  }
  TAppSettings ini;
  fillState(ini, dataListCount, FArchiveList);
  if (!FArchiveFilename.empty() && SaveArchive(FArchiveList, FArchiveFilename, false)) FArchiveList.clear();
  writeState(ini);
}

void TStoreDataClass::saveState() {
  if (!FExclusiveLocked) return;
  // Only what the files hold: a restored minute still running is named with
  // the strings its file has; strings only in memory are not.
  std::vector<std::string> list = FArchiveList;
  if (FCurrentFileHolds > 0) list.push_back(FCurrentFilename);
  TAppSettings ini;
  fillState(ini, FCurrentFileHolds, list);
  writeState(ini);
}

bool TStoreDataClass::isOwnMinuteFile(const std::string& path) const {
  return dirPart(path) == FCurrentPath && isStampFileName(baseName(path)) && stampOfFile(path).Ms != 0;
}

bool TStoreDataClass::isOwnHourFile(const std::string& path) const {
  const std::string name = baseName(path);
  return dirPart(path) == FArchivePath && isStampFileName(name) && name.compare(11, 4, "0000") == 0;
}

int32_t TStoreDataClass::readStateFile(size_t minuteFileCount) {
  const std::string iniName = FCurrentPath + kStoreStateFileName;
  if (!fileExists(iniName)) return 0;
  TAppSettings ini;
  try {
    ini.LoadFromFile(iniName);
  } catch (const std::exception& e) {
    reportError(".LoadStoreState: " + std::string(e.what()));
    return 0;
  }
  if (!ini.ValuesLoaded()) return 0;
  try {
    FIniStartTime = ArchiveStrToDateTime(ini.GetValue("CurrentStartTime", ""));
  } catch (const EConvertError&) {
    FIniStartTime = TDateTime{};
  }
  int32_t dataListCount = 0, listCount = 0;
  try {
    dataListCount = ini.GetValue("DataListCount", int32_t{0});
    listCount = ini.GetValue("ArchivListCount", int32_t{0});
  } catch (const EConvertError& e) {
    reportError(".LoadStoreState: " + std::string(e.what()));
  }
  // A tampered or corrupt state file must never make the store read or
  // delete a file it did not write.
  const std::string archiveName = ini.GetValue("ArchivFileName", "");
  if (!archiveName.empty() && !isOwnHourFile(archiveName))
    reportError(".LoadStoreState: ignore ArchivFileName=" + archiveName);
  else
    FArchiveFilename = archiveName;
  // The list names minute files: a count beyond those there are (or below
  // none) is damage, read only as far as there can be names and told once.
  const int64_t readable = std::clamp<int64_t>(listCount, 0, static_cast<int64_t>(minuteFileCount));
  if (listCount != readable)
    reportError(".LoadStoreState: ArchivListCount=" + std::to_string(listCount) + " while " +
                std::to_string(minuteFileCount) + " minute files are there");
  std::unordered_set<std::string> named;
  for (int64_t i = 1; i <= readable; ++i) {
    const std::string f = ini.GetValue("CurrentFile" + std::to_string(i), "");
    if (isOwnMinuteFile(f) && named.insert(f).second)
      FArchiveList.push_back(f);
    else  // not the store's, or named twice
      reportError(".LoadStoreState: ignore CurrentFile" + std::to_string(i) + "=" + f);
  }
  return dataListCount;
}

std::vector<std::string> TStoreDataClass::minuteFilesThere() const {
  std::vector<std::string> files;
  for (const auto& name : listNames(FCurrentPath, "", ".dat"))
    if (isOwnMinuteFile(FCurrentPath + name)) files.push_back(FCurrentPath + name);
  return files;
}

void TStoreDataClass::dropMinutesHeldElsewhere() {
  if (FArchiveList.empty()) return;
  struct Hour {
    std::string path;
    fs::file_time_type written;
  };
  std::vector<Hour> hours;
  for (const auto& name : listNames(FArchivePath, "", ".dat")) {
    const std::string path = FArchivePath + name;
    std::error_code ec;
    const fs::file_time_type written = fs::last_write_time(path, ec);
    if (!ec && path != FArchiveFilename && isOwnHourFile(path)) hours.push_back({path, written});
  }
  if (hours.empty()) return;
  // Only an hour file written after a minute file can hold it.
  std::map<std::string, std::vector<std::string>> candidates;
  for (const auto& minute : FArchiveList) {
    std::error_code ec;
    const fs::file_time_type written = fs::last_write_time(minute, ec);
    if (ec) continue;
    for (const auto& h : hours)
      if (h.written >= written) candidates[h.path].push_back(minute);
  }
  std::unordered_set<std::string> held;
  for (const auto& [hour, minutes] : candidates) {
    const THourPlan plan = planHourFile(hour, minutes);
    for (size_t i = 0; i < minutes.size(); ++i)
      if (plan.held[i] && held.insert(minutes[i]).second && deleteFile(minutes[i]))
        Log(FLogId, "### Store.LoadStoreState: minute file held by " + hour + " already, deleted: " + minutes[i]);
  }
  std::erase_if(FArchiveList, [&](const std::string& f) { return held.count(f) > 0; });
}

void TStoreDataClass::LoadStoreState() {
  if (!dirExists(FCurrentPath)) return;
  const std::vector<std::string> there = minuteFilesThere();
  int32_t dataListCount = readStateFile(there.size());
  // Minute files the state file does not name were closed by a run that
  // was killed before it saved its state again: they belong to the state's
  // hour, after its minutes, in the order they were written.
  const std::unordered_set<std::string> named(FArchiveList.begin(), FArchiveList.end());
  std::vector<std::string> left;
  for (const auto& f : there)
    if (!named.count(f)) left.push_back(f);
  for (const auto& f : left) Log(FLogId, "### Store.LoadStoreState: minute file of an ended run taken in: " + f);
  if (!left.empty()) {
    FArchiveList.insert(FArchiveList.end(), left.begin(), left.end());
    // The state's running minute was closed since; the last one written
    // ran at the kill or just before it.
    dataListCount = 0;
    FIniStartTime = std::max(FIniStartTime, stampOfFile(left.back()));
  }
  // Minutes without an hour file of their own go to the hour of the first.
  if (FArchiveFilename.empty() && !FArchiveList.empty())
    FArchiveFilename = GetArchiveFilename(stampOfFile(FArchiveList.front()));
  dropMinutesHeldElsewhere();

  // Only the minute and the hour that run now go on. A state of another
  // time, earlier or later (a clock set back, a damaged file), is over.
  const TDateTime now = NowUTCSeconds();
  const bool sameHour = FIniStartTime.Ms > 0 && SetTimeMinute(FIniStartTime, 0) == SetTimeMinute(now, 0);
  const bool sameMinute = sameHour && SetTimeSecond(FIniStartTime, 0) == SetTimeSecond(now, 0);
  FCurrentFilename = FArchiveList.empty() ? std::string() : FArchiveList.back();
  const bool restored = sameMinute && dataListCount >= 1 && !FCurrentFilename.empty() &&
                        stampOfFile(FCurrentFilename) == SetTimeSecond(FIniStartTime, 0) &&
                        takeUpMinute(FCurrentFilename, ".LoadStoreState");
  if (!restored) FCurrentFilename.clear();

  if (sameHour) {
    // The hour file is built again from the kept minute files; one that holds
    // minutes they do not hold stays, and is built on.
    std::vector<std::string> minutes = FArchiveList;
    if (restored) minutes.push_back(FCurrentFilename);
    if (!FArchiveFilename.empty() && fileExists(FArchiveFilename) && planHourFile(FArchiveFilename, minutes).allHeld)
      deleteFile(FArchiveFilename);
    return;
  }
  if (!FArchiveFilename.empty() && (!FArchiveList.empty() || !fileExists(FArchiveFilename))) {
    createFolders();
    // A build that fails keeps the list for the next minute 0, as in a run.
    if (!SaveArchive(FArchiveList, FArchiveFilename, true)) return;
  }
  FArchiveList.clear();
  FArchiveFilename.clear();
  FCurrentFilename.clear();
}

std::string TStoreDataClass::GetArchiveFilename(TDateTime aStamp) const {
  return FArchivePath + DateTimeToArchiveStr(SetTimeMinute(aStamp, 0)) + ".dat";
}

bool TStoreDataClass::IsArchiveData(TDateTime aStamp) const { return fileExists(GetArchiveFilename(aStamp)); }

void TStoreDataClass::ResetGetData() {
  FLastGetDataFilename.clear();
  FRecordArray.clear();
}

bool TStoreDataClass::LoadFromFile(const std::string& filename, std::string& content) {
  return FLoader->LoadFromFile(filename, content);
}

bool TStoreDataClass::searchFile(const std::string& fileName, TDateTime aStamp, TGetDataSeek aSeek,
                                 TStoreDataRecord& dataRec) {
  if (fileName != FLastGetDataFilename) {
    uint32_t count = 0;
    FRecordArray.clear();
    FLastGetDataFilename.clear();
    if (!FLoader->LoadRecordCountFromFile(fileName, count)) return false;
    FRecordArray.resize(count);
    if (!FLoader->LoadFromFile(fileName, FRecordArray)) {
      FRecordArray.clear();
      return false;
    }
    FLastGetDataFilename = fileName;
  }
  for (const auto& r : FRecordArray) {
    bool hit = false;
    switch (aSeek) {
      case gdsExactly: hit = r.StartTime <= aStamp && aStamp <= r.EndTime; break;
      case gdsAfter: hit = r.StartTime >= aStamp; break;
      case gdsBefore: hit = r.StartTime <= aStamp; break;
    }
    if (hit) {
      dataRec = r;
      return true;
    }
  }
  return false;
}

bool TStoreDataClass::GetData(TDateTime aStamp, TGetDataSeek aSeek, TStoreDataRecord& dataRec) {
  if (!FLastGetDataFilename.empty() && searchFile(FLastGetDataFilename, aStamp, aSeek, dataRec)) return true;
  const std::string stamp = DateTimeToArchiveStr(aStamp);
  const std::string prefix = stamp.substr(0, 9);
  const std::string name = stamp + ".dat";
  if (prefix != FLastFilter) {
    FArchiveFilenameList = listNames(FArchivePath, prefix, ".dat");
    FLastFilter = prefix;
  }
  std::string folder = FArchivePath;
  std::vector<std::string> minuteNames;
  const std::vector<std::string>* names = &FArchiveFilenameList;
  if (names->empty()) {
    minuteNames = listNames(FCurrentPath, "", ".dat");
    names = &minuteNames;
    folder = FCurrentPath;
  }
  if (names->empty()) return false;
  auto it = std::lower_bound(names->begin(), names->end(), name);
  std::ptrdiff_t chosen;
  if (it != names->end() && *it == name) {
    chosen = it - names->begin();
  } else if (it != names->begin()) {
    chosen = (it - names->begin()) - 1;
  } else if (aSeek == gdsAfter) {
    chosen = 0;
  } else {
    return false;
  }
  if (searchFile(folder + (*names)[static_cast<size_t>(chosen)], aStamp, aSeek, dataRec)) return true;
  if (aSeek == gdsAfter && static_cast<size_t>(chosen) + 1 < names->size())
    return searchFile(folder + (*names)[static_cast<size_t>(chosen) + 1], aStamp, aSeek, dataRec);
  return false;
}

bool TStoreDataClass::GetData(TDateTime aStamp, TStoreDataRecord& dataRec) {
  return GetData(aStamp, gdsExactly, dataRec) || GetData(aStamp, gdsAfter, dataRec);
}

std::string TStoreDataClass::refuseFolder() {
  std::string content;
  if (!FLoader->LoadFromFile(LockFileName(), content)) content.clear();
  const std::string msg = "Storage Root Directory " + FRootPath + " is already used by " + content;
  reportError("." + msg);
  return msg;
}

std::string TStoreDataClass::CheckExclusive() {
  const std::string lock = LockFileName();
  if (FExclusiveLocked || !fileExists(lock)) return std::string();
  // The kernel drops a holder's lock when the holder ends: a lock file that
  // can be locked was left by a run that has ended.
  platform::IoError err;
  std::unique_ptr<platform::LockFile> left = platform::LockFile::tryLock(lock, false, err);
  if (!left && err.fail == platform::IoFail::NotFound) return std::string();
  if (!left) return refuseFolder();
  std::string content;
  if (!FLoader->LoadFromFile(lock, content)) content.clear();
  // Empty: made just now by a store that is taking the folder; whoever
  // takes the lock decides.
  if (content.empty()) return std::string();
  if (content != GetExeFileName()) return refuseFolder();
  reportError(".CheckExclusive: Delete own old exclusive file " + content);
  if (!left->remove(err)) reportError(".CheckExclusive: " + lock + ": " + err.text);
  return std::string();
}

std::string TStoreDataClass::takeLock() {
  if (FExclusiveLocked) return std::string();  // never replaced while held
  const std::string lock = LockFileName();
  if (!dirExists(FRootPath)) platform::ForceDirectories(FRootPath);
  platform::IoError err;
  std::unique_ptr<platform::LockFile> held = platform::LockFile::tryLock(lock, true, err);
  if (!held) {
    if (err.fail == platform::IoFail::InUse) return refuseFolder();
    reportError(".LockExclusive: " + lock + ": " + err.text);
    return "Storage Root Directory " + FRootPath + " cannot be locked: " + err.text;
  }
  // Held; the file names the program that held it last (empty: made now).
  std::string content;
  if (!FLoader->LoadFromFile(lock, content)) content.clear();
  if (!content.empty() && content != GetExeFileName()) {
    held.reset();  // another program's lock file stays as it is
    return refuseFolder();
  }
  if (!content.empty()) reportError(".CheckExclusive: Delete own old exclusive file " + content);
  if (!held->write(GetExeFileName(), err)) reportError(".LockExclusive: " + lock + ": " + err.text);
  FLock = std::move(held);
  FExclusiveLocked = true;
  Log(FLogId, "### Store.LockExclusive File created: " + lock);
  return std::string();
}

std::string TStoreDataClass::LockExclusive() {
  if (FExclusiveLocked) return std::string();
  const std::string msg = takeLock();
  if (!msg.empty()) return msg;
  // A run that held the folder since this store was created has ended: what
  // it left is resumed now (created on a folder with files, the store holds
  // it from its creation on).
  LoadStoreState();
  createFolders();
  // From now on the state file speaks for this run, killed or not.
  saveState();
  return std::string();
}

void TStoreDataClass::UnLockExclusive() {
  if (!FExclusiveLocked) return;
  const std::string lock = LockFileName();
  // Removed while still locked, so nobody locks a file that goes.
  platform::IoError err;
  if (!FLock->remove(err)) reportError(".UnLockExclusive: " + lock + ": " + err.text);
  FLock.reset();
  Log(FLogId, "### Store.UnLockExclusive File deleted: " + lock);
  FExclusiveLocked = false;
}
