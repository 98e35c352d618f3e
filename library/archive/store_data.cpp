#include "library/archive/store_data.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/app_settings.h"
#include "core/archive_time.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "core/program_paths.h"
#include "core/text_file.h"
#include "platform/paths.h"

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

bool allDigits(const std::string& s, size_t pos, size_t n) {
  if (s.size() < pos + n) return false;
  for (size_t i = pos; i < pos + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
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
  return name.size() == 19 && allDigits(name, 0, 8) && name[8] == '_' && allDigits(name, 9, 6) &&
         name.compare(15, 4, ".dat") == 0;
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
  const std::string msg = CheckExclusive();
  if (!msg.empty()) throw EStoreDataError(msg);
  FCurrentPath = FRootPath + kStoreCurrentFolder + "/";
  FArchivePath = FRootPath + kStoreArchiveFolder + "/";
  LoadStoreState();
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
    createFolders();
    FCheckDirectories = !LockExclusive().empty();
  } else {
    FCheckDirectories = true;
  }
}

void TStoreDataClass::startMinute() {
  const TDateTime now = NowUTCSeconds();
  FCurrentStartTime = SetTimeSecond(now, 0);
  FCurrentFilename = FCurrentPath + DateTimeToArchiveStr(FCurrentStartTime) + ".dat";
  FStartCurrentTime = now;
}

void TStoreDataClass::TakeData(const std::string& Data) {
  if (!FStorageEnabled || Data.empty()) return;
  const TDateTime now = NowUTCSeconds();
  if (FCheckDirectories) {
    createFolders();
    std::string msg = CheckExclusive();
    if (msg.empty()) msg = LockExclusive();
    if (!msg.empty()) throw EStoreDataError(msg);
    FCheckDirectories = false;
  }
  const bool restarted = FIniStartTime.Ms > 0;
  if (restarted) {
    resumeAfterRestart(now);
    FIniStartTime = TDateTime{};
  }
  if (FCurrentFilename.empty()) startMinute();
  if (FArchiveFilename.empty()) {
    FArchiveFilename = GetArchiveFilename(FCurrentStartTime);
    FStartArchiveTime = now;
  }
  FDataList.push_back(Data);
  if (plusMs(FCurrentStartTime, kOneMinuteMs) > now) {
    if (restarted) saveState();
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
  // A minute written again under a name the list has (one whose restore
  // failed) is joined once.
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

bool TStoreDataClass::SaveArchive(const std::vector<std::string>& list, const std::string& fileName,
                                  bool deleteFiles) {
  const std::string temp = fileName + kBuildSuffix;
  std::vector<std::string> joined;
  try {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw EFileError("Cannot create file " + temp);
    Log(FLogId, "### Store.SaveArchive: " + fileName);
    for (size_t i = 0; i < list.size(); ++i) {
      if (FArchiveWriteHook) FArchiveWriteHook(i);
      std::string content;
      if (!FLoader->LoadFromFile(list[i], content)) {
        reportError(".SaveArchive: Can't read file: " + list[i]);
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
    fs::rename(temp, fileName, ec);
    if (ec) throw EFileError("Cannot rename " + temp + ": " + ec.message());
    if (FFileWrittenHook) FFileWrittenHook(fileName);
  } catch (const std::exception& e) {
    deleteFile(temp);
    reportError(" Error on saving archive file: " + fileName + "\r\n" + e.what());
    return false;
  }
  // Only a complete hour file lets its minute files go; an hour file that
  // was joined with further minutes stays.
  if (deleteFiles) {
    for (const auto& f : joined)
      if (f != fileName && deleteFile(f)) Log(FLogId, "### SaveArchive: File deleted: " + f);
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
  return dirPart(path) == FCurrentPath && isStampFileName(baseName(path));
}

bool TStoreDataClass::isOwnHourFile(const std::string& path) const {
  const std::string name = baseName(path);
  return dirPart(path) == FArchivePath && isStampFileName(name) && name.compare(11, 4, "0000") == 0;
}

int32_t TStoreDataClass::readStateFile() {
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
  for (int32_t i = 1; i <= listCount && i <= 100000; ++i) {
    const std::string f = ini.GetValue("CurrentFile" + std::to_string(i), "");
    if (isOwnMinuteFile(f))
      FArchiveList.push_back(f);
    else
      reportError(".LoadStoreState: ignore CurrentFile" + std::to_string(i) + "=" + f);
  }
  return dataListCount;
}

std::vector<std::string> TStoreDataClass::unlistedMinuteFiles() const {
  std::vector<std::string> left;
  for (const auto& name : listNames(FCurrentPath, "", ".dat")) {
    const std::string path = FCurrentPath + name;
    if (isStampFileName(name) && stampOfFile(name).Ms != 0 &&
        std::find(FArchiveList.begin(), FArchiveList.end(), path) == FArchiveList.end())
      left.push_back(path);
  }
  return left;
}

bool TStoreDataClass::hourFileHolds(const std::vector<TStoreDataRecord>& hour, const std::string& minuteFile) {
  std::vector<TStoreDataRecord> rec(1);
  if (!FLoader->LoadFromFile(minuteFile, rec) || rec.size() != 1) return false;
  return std::any_of(hour.begin(), hour.end(), [&](const TStoreDataRecord& r) {
    return r.StartTime == rec[0].StartTime && r.EndTime == rec[0].EndTime && r.Data == rec[0].Data;
  });
}

void TStoreDataClass::LoadStoreState() {
  if (!dirExists(FCurrentPath)) return;
  int32_t dataListCount = readStateFile();
  // Minute files the state file does not name were closed by a run that
  // was killed before it saved its state again: they belong to the state's
  // hour, after its minutes, in the order they were written.
  const std::vector<std::string> left = unlistedMinuteFiles();
  for (const auto& f : left) Log(FLogId, "### Store.LoadStoreState: minute file of an ended run taken in: " + f);
  if (!left.empty()) {
    // Without an hour of its own the list goes to the hour of its first minute.
    if (FArchiveFilename.empty()) {
      const TDateTime first = FArchiveList.empty() ? TDateTime{} : stampOfFile(FArchiveList.front());
      FArchiveFilename = GetArchiveFilename(first.Ms != 0 ? first : stampOfFile(left.front()));
    }
    FArchiveList.insert(FArchiveList.end(), left.begin(), left.end());
    // The state's running minute was closed since; the last one written
    // ran at the kill or just before it.
    dataListCount = 0;
    FIniStartTime = std::max(FIniStartTime, stampOfFile(left.back()));
  }
  const TDateTime now = NowUTCSeconds();
  FCurrentFilename = FArchiveList.empty() ? std::string() : FArchiveList.back();

  const TDateTime minuteStart = SetTimeSecond(now, 0);
  bool restored = false;
  if (FIniStartTime.Ms > minuteStart.Ms - kOneMinuteMs && dataListCount >= 1 && !FCurrentFilename.empty()) {
    std::vector<TStoreDataRecord> recs(1);
    if (FLoader->LoadFromFile(FCurrentFilename, recs) && recs.size() == 1) {
      std::string dropped;
      std::vector<std::string> strings = SplitStoredStrings(recs[0].Data, &dropped);
      if (!dropped.empty())
        reportError(".LoadStoreState: " + std::to_string(dropped.size()) + " bytes dropped from " + FCurrentFilename);
      if (!strings.empty()) {
        // The file stays until the minute is written again under its name:
        // a run killed meanwhile must not take its strings along.
        FStartCurrentTime = recs[0].StartTime;
        FDataList = std::move(strings);
        FCurrentFileHolds = FDataList.size();
        FArchiveList.pop_back();
        restored = true;
      }
    }
  }
  if (!restored) FCurrentFilename.clear();

  const TDateTime hourStart = SetTimeMinute(now, 0);
  if (FIniStartTime.Ms > 0 && SetTimeMinute(FIniStartTime, 0).Ms > hourStart.Ms - kOneHourMs) {
    if (!FArchiveFilename.empty() && fileExists(FArchiveFilename)) deleteFile(FArchiveFilename);
    return;
  }
  if (!FArchiveFilename.empty() && !fileExists(FArchiveFilename)) {
    SaveArchive(FArchiveList, FArchiveFilename, true);
  } else {
    // The hour file holds the minutes its state named. A left minute it
    // does not hold yet (the run was killed before it joined them) is added.
    // An hour file that cannot be read keeps the left minutes beside it.
    std::vector<TStoreDataRecord> hour;
    uint32_t count = 0;
    bool hourRead = false;
    if (!left.empty() && FLoader->LoadRecordCountFromFile(FArchiveFilename, count)) {
      hour.resize(count);
      hourRead = FLoader->LoadFromFile(FArchiveFilename, hour);
    }
    std::vector<std::string> missing{FArchiveFilename};
    for (const auto& f : FArchiveList) {
      if (std::find(left.begin(), left.end(), f) == left.end() || (hourRead && hourFileHolds(hour, f)))
        deleteFile(f);
      else if (hourRead)
        missing.push_back(f);
    }
    if (missing.size() > 1) SaveArchive(missing, FArchiveFilename, true);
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
  if (content != GetExeFileName()) return refuseFolder();
  reportError(".CheckExclusive: Delete own old exclusive file " + content);
  if (!left->remove(err)) reportError(".CheckExclusive: " + lock + ": " + err.text);
  return std::string();
}

std::string TStoreDataClass::LockExclusive() {
  if (FExclusiveLocked) return std::string();  // never replaced while held
  const std::string lock = LockFileName();
  platform::IoError err;
  std::unique_ptr<platform::LockFile> held = platform::LockFile::tryLock(lock, true, err);
  if (!held) {
    // Another store took the folder after this one's check.
    if (err.fail == platform::IoFail::InUse) return refuseFolder();
    reportError(".LockExclusive: " + lock + ": " + err.text);
    return "Storage Root Directory " + FRootPath + " cannot be locked: " + err.text;
  }
  if (!held->write(GetExeFileName(), err)) reportError(".LockExclusive: " + lock + ": " + err.text);
  FLock = std::move(held);
  FExclusiveLocked = true;
  Log(FLogId, "### Store.LockExclusive File created: " + lock);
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
