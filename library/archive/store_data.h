#pragma once
// TStoreDataClass: the on-disk archive of one TCP data server port.
//
// Layout below the root (root = storage root + port + "/"):
//   MeasuringData_Current/    minute files "YYYYMMDD_hhnn00.dat" (one record
//                             each) and "StoreData.ini" (state for a restart)
//   MeasuringData_Archive/    hour files "YYYYMMDD_hh0000.dat" (the minute
//                             files of the hour, joined in closing order)
//   Measuring Data Write Access is exclusive   the lock file; its content is
//                             the full path of the program holding the folder
// All stamps are UTC with second resolution. Hour and minute files are
// written beside their target and renamed over it, so a reader never sees
// half a file and a failed build never costs a minute file. An hour file
// built again keeps the records it held, and no minute file is written over.
//
// No lock of its own: one thread feeds it (TakeData) and frees it; the owner
// serialises look-ups against those.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/app_settings.h"
#include "core/date_time.h"
#include "library/archive/store_data_loader.h"
#include "library/archive/store_data_record.h"
#include "platform/lock_file.h"

enum TGetDataSeek { gdsExactly, gdsAfter, gdsBefore };

inline constexpr const char* kStoreCurrentFolder = "MeasuringData_Current";
inline constexpr const char* kStoreArchiveFolder = "MeasuringData_Archive";
inline constexpr const char* kStoreLockFileName = "Measuring Data Write Access is exclusive";
inline constexpr const char* kStoreStateFileName = "StoreData.ini";

class TStoreDataClass {
 public:
  // Raises EStoreDataError ("Storage Root Directory ... is already used by
  // ...") when another program holds the folder; resumes the previous run.
  TStoreDataClass(int aLogId, const std::string& aRootPath);
  ~TStoreDataClass();
  TStoreDataClass(const TStoreDataClass&) = delete;
  TStoreDataClass& operator=(const TStoreDataClass&) = delete;

  const std::string& RootPath() const { return FRootPath; }
  const std::string& ArchivePath() const { return FArchivePath; }
  const std::string& CurrentPath() const { return FCurrentPath; }
  bool StorageEnabled() const { return FStorageEnabled; }
  // Enabling creates the folders and takes the lock; disabling keeps the
  // lock. When the lock cannot be taken, the next stored string tries again
  // and raises.
  void SetStorageEnabled(bool Value);
  TStoreDataLoader& Loader() { return *FLoader; }
  void SetOnError(TNotifyError handler);

  // Stores one string ([length byte][report]); raises EStoreDataError when
  // the folders are tested again and another program holds them.
  void TakeData(const std::string& Data);
  // Writes the running minute, the hour file and the state file.
  void ForceSaveData();

  std::string GetArchiveFilename(TDateTime aStamp) const;
  bool IsArchiveData(TDateTime aStamp) const;
  bool GetData(TDateTime aStamp, TGetDataSeek aSeek, TStoreDataRecord& dataRec);
  bool GetData(TDateTime aStamp, TStoreDataRecord& dataRec);
  void ResetGetData();
  bool LoadFromFile(const std::string& filename, std::string& content);

  // Empty when the folder may be used; else the refusal text. A lock file
  // that another store holds refuses the folder; one that nobody holds was
  // left by a run that ended: this program's is taken over, another's refuses.
  std::string CheckExclusive();
  // Takes and holds the lock (an flock the kernel drops when this process
  // ends), then creates the folders; empty when held, else the refusal
  // text, and nothing of the folder is touched. A store created on a folder
  // that an earlier run left holds the lock from its creation on.
  std::string LockExclusive();
  bool ExclusiveLocked() const { return FExclusiveLocked; }
  void UnLockExclusive();
  std::string LockFileName() const { return FRootPath + kStoreLockFileName; }

  // Called before each minute file is appended to an hour file (index in
  // the list from 0); a hook that throws makes that build fail as a full
  // disk would.
  using TArchiveWriteHook = std::function<void(size_t index)>;
  void SetArchiveWriteHook(TArchiveWriteHook hook) { FArchiveWriteHook = std::move(hook); }
  // Called as soon as a minute or hour file is in place under its name,
  // before anything else follows (minute files deleted, state saved).
  using TFileWrittenHook = std::function<void(const std::string& fileName)>;
  void SetFileWrittenHook(TFileWrittenHook hook) { FFileWrittenHook = std::move(hook); }

 private:
  void reportError(const std::string& text);
  void createFolders();
  // Reports and gives "Storage Root Directory ... is already used by " + the
  // lock file's content.
  std::string refuseFolder();
  // True when the minute goes on in a file of its name that was there.
  bool startMinute();
  // The running minute goes on with the strings of the minute file path
  // (its start, its strings; the file leaves the hour's list). False when it
  // holds none; a file that is no whole record is set aside.
  bool takeUpMinute(const std::string& path, const char* method);
  void resumeAfterRestart(TDateTime now);
  // The running minute's file is written: its strings leave the list of the
  // minute and its name joins the hour's list.
  void closeMinute();
  void LoadStoreState();
  // Steps 1 to 3 of resuming: the state file's start, hour file and list
  // (no more names than there are minute files); gives its DataListCount.
  int32_t readStateFile(size_t minuteFileCount);
  // The minute files of the current folder, sorted.
  std::vector<std::string> minuteFilesThere() const;
  // How an hour file that may be there already is built from minute files.
  // A minute holds a record of it again when it has the record's start and
  // begins with the record's strings (a minute that went on after a restart).
  struct THourPlan {
    bool readable = true;    // false: the hour file cannot be read
    std::string kept;        // its records that stay, in front of the minutes
    std::vector<bool> held;  // per minute: the hour file holds it as it is
    bool allHeld = true;     // every record of it is held by a minute
    bool damaged = false;    // it cannot be read whole: kept beside, not written over
  };
  THourPlan planHourFile(const std::string& hourFile, const std::vector<std::string>& minuteFiles);
  // Minutes that an hour file other than FArchiveFilename holds as they are
  // already (a run was killed after it built that hour, or its state was
  // lost): deleted and left out, never joined a second time.
  void dropMinutesHeldElsewhere();
  // A minute or hour file that cannot be read as records is kept beside
  // under a name no file has, never joined or written over, and the report
  // says what is wrong where; false when it cannot be renamed.
  bool setAside(const std::string& path);
  // LockExclusive without the folders and the state file.
  std::string takeLock();
  // The state file. ForceSaveData writes it at the end; saveState keeps it
  // true while the store runs (once the lock is held, after a restart's
  // first string, after each closed minute), so that a run that is killed
  // leaves it naming the minute files and the hour file they go into.
  TDateTime stateStartTime() const;
  void fillState(TAppSettings& ini, size_t dataListCount, const std::vector<std::string>& list);
  void writeState(TAppSettings& ini);
  void saveState();
  bool SaveToFile(const std::vector<std::string>& list, const std::string& fileName, TDateTime startTime);
  bool SaveArchive(const std::vector<std::string>& list, const std::string& fileName, bool deleteFiles);
  // Files named in StoreData.ini are taken only where this store writes them.
  bool isOwnMinuteFile(const std::string& path) const;
  bool isOwnHourFile(const std::string& path) const;
  bool searchFile(const std::string& fileName, TDateTime aStamp, TGetDataSeek aSeek, TStoreDataRecord& dataRec);

  int FLogId;
  std::vector<std::string> FArchiveList;
  std::vector<std::string> FDataList;
  std::string FArchiveFilename;
  std::string FArchivePath;
  std::string FCurrentFilename;
  std::string FCurrentPath;
  std::string FRootPath;
  bool FCheckDirectories = true;
  bool FStorageEnabled = false;
  std::vector<std::string> FArchiveFilenameList;
  std::string FLastFilter;
  TDateTime FCurrentStartTime;
  TDateTime FIniStartTime;
  TDateTime FStartArchiveTime;
  TDateTime FStartCurrentTime;
  // Strings of the running minute that its file already holds (a minute
  // restored at the start, until it is written again).
  size_t FCurrentFileHolds = 0;
  TNotifyError FOnError;
  std::string FLastGetDataFilename;
  std::vector<TStoreDataRecord> FRecordArray;
  std::unique_ptr<TStoreDataLoader> FLoader;
  bool FExclusiveLocked = false;
  std::unique_ptr<platform::LockFile> FLock;  // held while FExclusiveLocked
  TArchiveWriteHook FArchiveWriteHook;
  TFileWrittenHook FFileWrittenHook;
};

// Splits a record's data into its stored strings ([length byte][n bytes]).
// A length byte that runs past the data ends the split; the rest is
// returned in *dropped (empty when everything fitted).
std::vector<std::string> SplitStoredStrings(const std::string& data, std::string* dropped = nullptr);
