// Saved connections (in the vault) and their names and descriptions
// (connmeta.json, keyed by identity).
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/store.h"
#include "config/store_files.h"

namespace quelt::config {
namespace json = boost::json;

namespace {

constexpr size_t kMetaLimit = 500;

// At most limit bytes, never ending inside a UTF-8 character.
std::string Limit(std::string s, size_t limit) {
  s.resize(base::CutOnRune(s, limit).size());
  return s;
}

// One record that does not decode fails the whole read: Save and Delete write the list back whole,
// so a record skipped here would be lost at the next write.
base::Result<std::vector<Connection>> VaultConnections(const json::object& doc) {
  std::vector<Connection> out;
  const json::value* list = doc.if_contains("connections");
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return base::Fail("vault document: connections is not a list");
  for (const auto& item : list->get_array()) {
    auto c = ConnectionFromJSON(item);
    if (!c) return base::Wrap("vault document", c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace

base::Result<std::map<std::string, ConnMeta>> Store::ReadMeta() {
  return storefiles::ReadMap<ConnMeta>(Path("connmeta.json"), ConnMetaFromJSON);
}

// The cache goes before the write, so that the next read goes to the files whether or not the
// write succeeds.
base::Status Store::WriteMeta(const std::map<std::string, ConnMeta>& meta) {
  connCache_.reset();
  return storefiles::WriteJSON(Path("connmeta.json"), storefiles::MapToJSON(meta, ConnMetaToJSON));
}

struct Store::ConnCache {
  storefiles::FileStamp vault, meta;
  std::shared_ptr<const SavedList> saved;
};

// Copies the list out of the shared one, so Save and Delete can move from or erase in their copy
// while the cached list stays whole.
base::Result<std::vector<Connection>> Store::ReadConnections() {
  auto saved = ReadSavedList();
  if (!saved) return std::unexpected(saved.error());
  return (*saved)->list;
}

base::Result<std::shared_ptr<const Store::SavedList>> Store::ReadSavedList() {
  // Stamps first: a file that changes while it is read leaves them stale, so
  // the next read does it again.
  storefiles::FileStamp vaultStamp = storefiles::StampOf(vault_.Path());
  storefiles::FileStamp metaStamp = storefiles::StampOf(Path("connmeta.json"));
  // Both stamps have to match because names come from the second file. The stamps of a missing
  // file compare equal, so a hit works without connmeta.json too.
  if (connCache_ && connCache_->vault == vaultStamp && connCache_->meta == metaStamp) return connCache_->saved;
  connCache_.reset();
  auto doc = LoadVault();
  if (!doc) return std::unexpected(doc.error());
  auto conns = VaultConnections(*doc);
  if (!conns) return std::unexpected(conns.error());
  auto meta = ReadMeta();
  if (!meta) return std::unexpected(meta.error());
  for (auto& c : *conns) {
    auto it = meta->find(c.ID);
    if (it == meta->end()) continue;
    // An empty name in the map leaves the record's own name standing, while the description is
    // taken from the map even when empty.
    if (!it->second.Name.empty()) c.Name = it->second.Name;
    c.Description = it->second.Description;
  }
  std::stable_sort(conns->begin(), conns->end(),
                   [](const Connection& a, const Connection& b) { return a.Name < b.Name; });
  auto saved = std::make_shared<SavedList>();
  saved->hashes.reserve(conns->size());
  for (const auto& c : *conns) saved->hashes.push_back(ParamsHash(c));
  saved->list = std::move(*conns);
  // The list is returned either way, but kept only if both files are settled and neither changed
  // during the read. A vault written one second ago is therefore read again on the next call.
  if (storefiles::Settled(vaultStamp) && storefiles::Settled(metaStamp) &&
      vaultStamp == storefiles::StampOf(vault_.Path()) && metaStamp == storefiles::StampOf(Path("connmeta.json")))
    connCache_ = std::make_shared<ConnCache>(ConnCache{vaultStamp, metaStamp, saved});
  return saved;
}

base::Status Store::WriteConnections(std::vector<Connection> list) {
  auto meta = ReadMeta();
  if (!meta) return std::unexpected(meta.error());
  return WriteConnections(std::move(list), std::move(*meta), false);
}

base::Status Store::WriteConnections(std::vector<Connection> list, std::map<std::string, ConnMeta> meta,
                                     bool metaChanged) {
  connCache_.reset();
  // Loaded again so that the document's other keys (the API key) survive.
  auto doc = LoadVault();
  if (!doc) return std::unexpected(doc.error());
  json::array out;
  for (auto& c : list) {
    // A name still carried by the record moves to the map before the record is cleared; an
    // existing map entry wins. A record named "prod" without an entry gets one and sets
    // metaChanged, so both files are written.
    if (!meta.contains(c.ID) && (!c.Name.empty() || !c.Description.empty())) {
      meta[c.ID] = ConnMeta{c.Name, c.Description};
      metaChanged = true;
    }
    // Blanked in the vault copy: a name written there would go stale with the next SetMeta, which
    // writes connmeta.json only.
    c.Name.clear();
    c.Description.clear();
    out.push_back(ConnectionToJSON(c));
  }
  (*doc)["connections"] = std::move(out);
  // The vault first: when it cannot be written, the names stay as they
  // were. When the names then cannot be written, the vault goes back to
  // its old bytes, so that a failed write changes neither file.
  int err = 0;
  // Kept for the rollback below. Having no vault yet is no error: the rollback then removes the
  // new file instead.
  auto oldVault = base::ReadFile(vault_.Path(), &err);
  if (!oldVault && err != ENOENT) return std::unexpected(oldVault.error());
  if (auto st = vault_.Save(*doc); !st) return st;
  if (!metaChanged) return {};
  auto st = WriteMeta(meta);
  if (!st) {
    if (oldVault) (void)base::WriteFileAtomic(vault_.Path(), *oldVault, 0600);
    else (void)::unlink(vault_.Path().c_str());
  }
  return st;
}

base::Result<std::vector<Connection>> Store::Connections() {
  std::lock_guard lk(mu_);
  return ReadConnections();
}

base::Result<std::shared_ptr<const Store::SavedList>> Store::ConnectionList() {
  std::lock_guard lk(mu_);
  return ReadSavedList();
}

base::Result<Connection> Store::Get(const std::string& id) {
  std::lock_guard lk(mu_);
  auto saved = ReadSavedList();
  if (!saved) return std::unexpected(saved.error());
  for (const auto& c : (*saved)->list)
    if (c.ID == id) return c;
  return base::Fail(kErrConnectionNotFound);
}

base::Result<Connection> Store::Save(Connection c, SecretClears clear, SameIdentity same) {
  std::lock_guard lk(mu_);
  auto stored = ReadConnections();
  if (!stored) return std::unexpected(stored.error());
  // The id is derived from the parameters, so after an edit newId can differ from c.ID, which
  // still names the record being edited.
  std::string newId = ParamsHash(c).substr(0, 16);

  // Saving A again with unchanged parameters passes, as the match is A itself. It is refused when
  // A's new identity is B's id, and a record that comes without an id is refused on any match.
  if (same == SameIdentity::Refuse)
    for (const auto& s : *stored)
      if (s.ID.size() == 16 && s.ID == newId && s.ID != c.ID)
        return base::Fail(base::Error::WithKind(
            kErrConnectionExists, std::string(kErrConnectionExists.text) + ": " + s.Name));

  // The id the caller names comes first, the identity second, so an edit that changes the
  // parameters still finds its old secrets. prev points into *stored and must not be used once the
  // loop below moves records out.
  const Connection* prev = nullptr;
  if (!c.ID.empty())
    for (const auto& s : *stored)
      if (s.ID == c.ID) { prev = &s; break; }
  if (!prev)
    for (const auto& s : *stored)
      if (s.ID.size() == 16 && s.ID == newId) { prev = &s; break; }
  if (prev) {
    // A form sends secrets only when they change: an empty one keeps the old,
    // unless the user asked for the stored one to go.
    if (c.Password.empty() && !clear.Password) c.Password = prev->Password;
    if (c.SSHPassword.empty() && !clear.SSHPassword) c.SSHPassword = prev->SSHPassword;
    if (c.SSHKeyPassphrase.empty() && !clear.SSHKeyPassphrase) c.SSHKeyPassphrase = prev->SSHKeyPassphrase;
    c.Uid = prev->Uid;
  }
  if (c.Uid.empty()) c.Uid = NewUid();

  std::vector<Connection> kept;
  // Drops both the record edited and one that already has the new identity: with A and B stored,
  // saving A with B's parameters leaves one record, under B's id.
  for (auto& s : *stored)
    if (s.ID != c.ID && s.ID != newId) kept.push_back(std::move(s));
  c.ID = newId;
  kept.push_back(c);

  // The name goes to the names map in the same write as the connection to
  // the vault: a save that fails changes neither.
  auto meta = ReadMeta();
  if (!meta) return std::unexpected(meta.error());
  if (auto st = ApplyMeta(*meta, newId, c.Name, c.Description); !st) return std::unexpected(st.error());
  if (auto st = WriteConnections(std::move(kept), std::move(*meta), true); !st) return std::unexpected(st.error());
  return c;
}

base::Status Store::Delete(const std::string& id) {
  std::lock_guard lk(mu_);
  auto conns = ReadConnections();
  if (!conns) return std::unexpected(conns.error());
  size_t before = conns->size();
  std::erase_if(*conns, [&](const Connection& c) { return c.ID == id; });
  // The size stays the same only when no record had the id; nothing is written then.
  if (conns->size() == before) return base::Fail(kErrConnectionNotFound);
  // The connection goes first: had the name gone first, a failed vault write would leave a
  // connection without its name.
  if (auto st = WriteConnections(std::move(*conns)); !st) return st;
  auto meta = ReadMeta();
  if (!meta) return {};  // the connection is gone; a stale name does no harm
  meta->erase(id);
  return WriteMeta(*meta);
}

base::Result<std::map<std::string, ConnMeta>> Store::ConnMetaAll() {
  std::lock_guard lk(mu_);
  return ReadMeta();
}

base::Status Store::SetMeta(const std::string& identity, const std::string& name,
                            const std::string& description) {
  std::lock_guard lk(mu_);
  return SetMetaLocked(identity, name, description);
}

base::Status Store::SetMetaLocked(const std::string& identity, const std::string& name,
                                  const std::string& description) {
  if (identity.empty()) return base::Fail("connection identity is required");
  auto meta = ReadMeta();
  if (!meta) return std::unexpected(meta.error());
  if (auto st = ApplyMeta(*meta, identity, name, description); !st) return st;
  return WriteMeta(*meta);
}

base::Status Store::ApplyMeta(std::map<std::string, ConnMeta>& meta, const std::string& identity,
                              const std::string& name, const std::string& description) {
  if (identity.empty()) return base::Fail("connection identity is required");
  // Trimmed before the cut, so surrounding blanks do not count towards the limit: three blanks and
  // 500 ASCII letters keep all 500 letters.
  ConnMeta m{Limit(base::Trim(name), kMetaLimit), Limit(base::Trim(description), kMetaLimit)};
  if (m.Name.empty() && m.Description.empty()) meta.erase(identity);
  else meta[identity] = std::move(m);
  return {};
}

}  // namespace quelt::config
