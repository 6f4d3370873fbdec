// The change of one extension folder from a staged release: settle an earlier change left
// unfinished, back up, record the intent, overwrite, and restore on failure.
#include "transaction/change.hpp"

#include <fmt/format.h>

#include "extcheck/extcheck.hpp"
#include "extcheck/version.hpp"
#include "sys/fs.hpp"
#include "transaction/journal.hpp"

namespace morvika::transaction {

std::optional<Error> classify(std::string_view goos, const std::optional<Error>& err) {
  if (!err) return std::nullopt;
  for (Sentinel s : {Sentinel::write, Sentinel::permission, Sentinel::verify, Sentinel::network}) {
    if (base::is(*err, s)) return err;
  }
  if (goos == "darwin" && base::is_permission(*err)) {
    return base::wrapw(Sentinel::permission, *err);
  }
  return base::wrapw(Sentinel::write, *err);
}

std::string ResultOf(const std::optional<Error>& err) {
  if (!err) return "";
  if (base::is(*err, Sentinel::verify)) return "verify-failed";
  if (base::is(*err, Sentinel::network)) return "network-error";
  if (base::is(*err, Sentinel::permission)) return "needs-permission";
  return "write-failed";
}

std::optional<Error> applyOne(const std::string& root, const std::string& folder,
                              const std::string& dataDir, sys::Files* writer, std::string_view goos,
                              sys::Files* others, bool move, const Sums* release,
                              const Removed* removed) {
  sys::Files& w = others ? *others : sys::os_files();
  const std::string slot = BackupDir(dataDir, folder, goos);
  // A change of this folder that did not finish: its slot holds the last whole version, and
  // the folder must be put back from it before it may be backed up again.
  Intent intent;
  intent.Dir = folder;
  intent.Slot = slot;
  intent.Phase = "update";
  if (Pending(dataDir, slot)) {
    // The record says which folder and versions the change meant; one that cannot be read
    // is taken for this folder, whose path named the slot.
    Intent pending = intent;
    for (const Unfinished& u : Records(dataDir)) {
      if (u.intent.Slot == slot && !u.err) pending = u.intent;
    }
    if (auto s = Settle(dataDir, pending, &w); !s) {
      return classify(goos, base::wrap("되돌리지 못한 변경", s.error()));
    }
  }
  Sums taken;
  if (!release) {
    auto sums = SumsOf(root);
    if (!sums) return classify(goos, sums.error());
    taken = std::move(*sums);
    release = &taken;
  }
  if (auto v = extcheck::ReadVersion(folder)) intent.From = v->version;
  if (auto v = extcheck::ReadVersion(root)) intent.To = v->version;
  // What the last update here wrote, before this backup replaces its record.
  std::optional<SlotIndex> previous;
  if (auto index = ReadIndex(slot)) previous = std::move(*index);
  auto beyond = SortBeyond(folder, *release, previous, removed, intent.From);
  if (!beyond) return classify(goos, beyond.error());
  if (auto p = extcheck::CheckLeftovers(root, beyond->stay)) {
    return base::wrapw(Sentinel::verify, LeftoverRefusal(p->rule, p->subject));
  }
  if (auto b = Backup(folder, slot, &w, *release, beyond->known); !b) {
    return classify(goos, b.error());
  }
  auto id = sys::identity_of(folder);
  if (!id) return classify(goos, id.error());
  intent.Id = *id;
  if (auto b = Begin(dataDir, intent, w); !b) return classify(goos, b.error());
  auto written = Overwrite(root, folder, writer ? writer : &w, move, beyond->drop);
  if (written) {
    (void)Finish(dataDir, slot);  // a record left behind only costs the next run a restore
    return std::nullopt;
  }
  auto restored = Restore(slot, folder, &w);
  if (restored) {
    (void)Finish(dataDir, slot);
    return classify(goos, written.error());
  }
  // Neither failure's identity is kept: the folder is in an unknown state. The record stays,
  // so the next run puts the folder back before anything else.
  const Error both(
      fmt::format("{} (되돌리기도 실패: {})", written.error().text(), restored.error().text()));
  return classify(goos, both);
}

bool Unsettled(const std::string& dataDir, const std::string& folder, std::string_view goos) {
  return Pending(dataDir, BackupDir(dataDir, folder, goos));
}

}  // namespace morvika::transaction
