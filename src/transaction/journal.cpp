#include "transaction/journal.hpp"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/path.hpp"
#include "sys/fs.hpp"

namespace morvika::transaction {

namespace {

// A record is a handful of short texts.
constexpr std::size_t kRecordLimit = 64 * 1024;
constexpr std::string_view kSuffix = ".json";

std::string journalDir(std::string_view dataDir) {
  return base::join_host({dataDir, "journal"});
}

std::string recordPath(std::string_view dataDir, const std::string& slot) {
  const std::string name = sys::text_of(sys::path_of(slot).filename());
  return base::join_host({journalDir(dataDir), name + std::string(kSuffix)});
}

}  // namespace

Result<void> Begin(std::string_view dataDir, const Intent& intent, sys::Files& w) {
  if (!sys::path_of(intent.Dir).is_absolute() || intent.Id.empty()) {
    return base::fail(Error("변경할 폴더가 절대 경로로 있지 않습니다: " + intent.Dir));
  }
  const std::string dir = journalDir(dataDir);
  MORVIKA_TRY(sys::make_dirs(dir));
  const std::string path = recordPath(dataDir, intent.Slot);
  const std::string text = base::json::encode_indent(base::json::Out(base::json::Out::Object{
      {"dir", intent.Dir},
      {"id", intent.Id},
      {"slot", intent.Slot},
      {"phase", intent.Phase},
      {"from", intent.From},
      {"to", intent.To},
  }));
  static std::mt19937_64 gen{std::random_device{}()};
  const std::string tmp = fmt::format("{}.{:016x}.tmp", path, gen());
  auto written = w.WriteFile(tmp, text, 0644);
  if (written) written = w.Sync(tmp);
  if (written) written = w.Rename(tmp, path);
  if (written) written = w.SyncEntries(dir);
  if (!written) (void)sys::remove_if_exists(tmp);  // the write's failure is the one to report
  return written;
}

Result<void> Finish(std::string_view dataDir, const std::string& slot) {
  // Not flushed: a removal lost to a power cut makes the next run restore the folder from a
  // slot that holds what the folder held when the record was made, and a later change
  // replaces the record (same name, flushed) before it changes the folder again.
  return sys::remove_if_exists(recordPath(dataDir, slot));
}

bool Pending(std::string_view dataDir, const std::string& slot) {
  auto kind = sys::kind_of(recordPath(dataDir, slot));
  return !kind || *kind != sys::Kind::missing;
}

std::vector<Unfinished> Records(std::string_view dataDir) {
  std::vector<Unfinished> out;
  const std::string dir = journalDir(dataDir);
  std::error_code ec;
  sys::fs::directory_iterator it(sys::path_of(dir), ec);
  std::vector<std::string> names;
  for (const sys::fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    names.push_back(sys::text_of(it->path().filename()));
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = base::join_host({dir, name});
    if (!name.ends_with(kSuffix)) {
      // A temporary record left by a crash before its rename: never published.
      if (name.ends_with(".tmp")) (void)sys::remove_if_exists(path);
      continue;
    }
    Unfinished u;
    u.intent.Slot = base::join_host(
        {dataDir, "backup", std::string_view(name).substr(0, name.size() - kSuffix.size())});
    namespace json = base::json;
    Intent read;
    Result<void> decoded;
    if (auto bytes = sys::read_file(path, kRecordLimit); !bytes) {
      decoded = base::fail(bytes.error());
    } else {
      decoded = json::decode(*bytes, json::Trailing::reject,
                             {{"dir", json::into(read.Dir)},
                              {"id", json::into(read.Id)},
                              {"slot", json::into(read.Slot)},
                              {"phase", json::into(read.Phase)},
                              {"from", json::into(read.From)},
                              {"to", json::into(read.To)}});
    }
    if (!decoded || read.Dir.empty()) {
      u.err = decoded ? Error("journal " + path + ": no folder") : decoded.error();
    } else {
      read.Slot = u.intent.Slot;  // the record's name decides which slot it protects
      u.intent = std::move(read);
    }
    out.push_back(std::move(u));
  }
  return out;
}

Result<void> Settle(std::string_view dataDir, const Intent& intent, sys::Files* w) {
  sys::Files& fs = w ? *w : sys::os_files();
  const std::string& dir = intent.Dir;
  if (!sys::path_of(dir).is_absolute()) {
    return base::fail(Error("기록의 폴더가 절대 경로가 아니어서 손대지 않았습니다: " + dir));
  }
  const std::string id = MORVIKA_TRY(sys::identity_of(dir));
  MORVIKA_TRY(SettleSlot(intent.Slot));
  // A slot that holds no usable backup cannot have been made by the change the record
  // names (the record is written only after a complete backup): nothing to put back.
  if (!Usable(intent.Slot)) return Finish(dataDir, intent.Slot);
  const SlotIndex index = MORVIKA_TRY(ReadIndex(intent.Slot));
  if (id.empty()) {
    return base::fail(Error(fmt::format(
        "폴더 {}이(가) 없어 기다립니다: 다시 연결되거나 제자리에 돌아오면 되돌립니다", dir)));
  }
  // Someone else may have finished the job: the folder holds one whole version.
  auto whole = [&] {
    return Holds(dir, index.files) || (!index.release.empty() && Holds(dir, index.release));
  };
  if (!intent.Id.empty() && id != intent.Id) {
    if (whole()) return Finish(dataDir, intent.Slot);
    return base::fail(Error(fmt::format(
        "{}은(는) 변경을 시작한 그 폴더가 아니어서(옮겨졌거나 새로 만들어짐) 기다립니다: "
        "원래 폴더가 돌아오면 되돌립니다",
        dir)));
  }
  if (auto checked = Check(intent.Slot, index); !checked) {
    if (whole()) return Finish(dataDir, intent.Slot);
    return base::fail(
        base::wrap(fmt::format("{}을(를) 되돌리지 않았습니다. 버전 {} 또는 {}을(를) 이 폴더에 다시 "
                               "설치하면 다음 실행이 이어 갑니다",
                               dir, intent.From.empty() ? "?" : intent.From,
                               intent.To.empty() ? "?" : intent.To),
                   checked.error()));
  }
  // A rollback broken off finishes as one: the update it undoes was complete, so an added
  // file with other bytes is the person's edit. After an update broken off, an added file may
  // be half written, and goes.
  std::vector<std::string> kept;
  MORVIKA_TRY(
      RestoreChecked(intent.Slot, index, dir, &fs, intent.Phase == "rollback" ? &kept : nullptr));
  return Finish(dataDir, intent.Slot);
}

std::string RollbackSlot(std::string_view dataDir, std::string_view folder, std::string_view goos) {
  const std::string own = BackupDir(dataDir, folder, goos);
  const std::string folded = BackupDir(dataDir, folder, "windows");
  if (own == folded) return own;
  auto present = [](const std::string& slot) {
    for (const std::string& p : {slot, slot + ".old"}) {
      if (auto k = sys::kind_of(p); k && *k != sys::Kind::missing) return true;
    }
    return false;
  };
  return !present(own) && present(folded) ? folded : own;
}

Result<void> Rollback(const std::string& folder, std::string_view dataDir, std::string_view goos,
                      sys::Files* w, std::vector<std::string>* kept) {
  sys::Files& fs = w ? *w : sys::os_files();
  const std::string slot = RollbackSlot(dataDir, folder, goos);
  MORVIKA_TRY(SettleSlot(slot));
  if (!Usable(slot)) return base::fail(Error::of(Sentinel::no_backup));
  if (Pending(dataDir, slot)) {
    return base::fail(Error("끝나지 않은 변경이 기다리고 있어 되돌리지 않았습니다: " + folder));
  }
  Intent intent;
  intent.Dir = folder;
  intent.Id = MORVIKA_TRY(sys::identity_of(folder));
  intent.Slot = slot;
  intent.Phase = "rollback";
  const SlotIndex index = MORVIKA_TRY(ReadIndex(slot));
  // Only into the folder that was backed up: not into the empty mount folder of an unplugged
  // drive, nor a folder made anew where it was.
  if (intent.Id.empty() || (!index.id.empty() && intent.Id != index.id)) {
    return base::fail(Error(fmt::format(
        "{}은(는) 백업한 그 폴더가 아니어서(없거나 옮겨졌거나 새로 만들어짐) 되돌리지 않았습니다",
        folder)));
  }
  if (auto checked = Check(slot, index); !checked) {
    return base::fail(base::wrap("백업이 바뀌어 되돌리지 않았습니다", checked.error()));
  }
  MORVIKA_TRY(Begin(dataDir, intent, fs));
  MORVIKA_TRY(RestoreChecked(slot, index, folder, &fs, kept));
  return Finish(dataDir, slot);
}

}  // namespace morvika::transaction
