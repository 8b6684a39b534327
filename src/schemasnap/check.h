// The cheap "has the catalogue changed?" check of a snapshot: the
// fingerprint of the DDL-relevant catalogues together with the transaction
// horizon it was taken at, and the small summary file beside _meta.json
// that lets a check answer without reading the whole metadata.
//
// The horizon is the snapshot's xmax (the next transaction id). When no
// transaction was running at a check and the xmax has not moved since, no
// transaction has ended in between, so no catalogue row can have changed:
// the answer "unchanged" then needs no catalogue scan at all. Whenever the
// horizon moved (any write anywhere in the cluster), a cheaper question
// comes next: when the horizon was quiet, a catalogue row written since has
// an xmin at or after its xmax, and a row removed changes its catalogue's
// row count. One pass over the catalogues that only counts answers it;
// only when it finds something is the full fingerprint computed.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/pg/handles.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "schemasnap/facts.h"
#include "schemasnap/meta.h"

namespace quelt::schemasnap {

// What the cheap question saw of one catalogue.
struct QuickCatalogue {
  char Key = 0;
  int64_t Rows = 0;
  int64_t Written = 0;  // rows written since the horizon
};

// The answer of the cheap question about a quiet horizon.
struct Quick {
  std::string Shape;    // as in Fingerprint
  int64_t Written = 0;  // catalogue rows written since the horizon
  Horizon At;           // the horizon of the question itself
  std::vector<QuickCatalogue> Catalogues;  // in key order, the role names left out
};

// The catalogues whose rows, by the cheap question asked in the same
// snapshot since the quiet horizon `before` was taken at, are all as they
// were then (no row written, none removed), with their entries known:
// their part of the fingerprint need not be read again.
std::vector<Catalogue> UntouchedCatalogues(const std::vector<Catalogue>& before, const Quick& q);

// A catalogue row written since a horizon: its owner and identity hash.
struct Written {
  Owner Of;
  int64_t Id = 0;
};

// The catalogues now, and what was written in them since a horizon.
struct Changes {
  Fingerprint At;                          // digest, shape and horizon, as LoadFingerprintAt
  std::vector<Catalogue> Catalogues;       // in key order
  std::vector<std::vector<Written>> Rows;  // per catalogue, written since the horizon
  std::vector<Owner> Others;               // the other ends of pg_depend rows written
};

// The summary of a metadata file (no horizon: it was not recorded there).
Summary SummaryOf(const Meta& m);

// The current horizon: one short query, nothing scanned.
base::Result<Horizon> LoadHorizon(const base::Context& ctx, db::pg::Conn& c);
// The fingerprint and its horizon, from one statement.
base::Result<Fingerprint> LoadFingerprintAt(const base::Context& ctx, db::pg::Conn& c);

// The cheap question about the catalogues since a quiet horizon.
base::Result<Quick> LoadQuick(const base::Context& ctx, db::pg::Conn& c, const Horizon& since);
// Whether its answer proves that nothing changed since `was` (of shape
// `shape`).
inline bool QuickUnchanged(const Horizon& was, const std::string& shape, const Quick& q) {
  return was.Quiet && was.XMax != 0 && !shape.empty() && q.Shape == shape && q.Written == 0;
}

// The fingerprint with every catalogue's rows, and with `since` (a quiet
// horizon) the rows written after it, from one statement. The catalogues
// in `untouched` (UntouchedCatalogues, in this snapshot) are not read:
// their entries are taken as given.
base::Result<Changes> LoadChanges(const base::Context& ctx, db::pg::Conn& c, const Horizon* since,
                                  const std::vector<Catalogue>& untouched = {});
// The owners of every row that changed between `before` (the catalogues at
// the quiet horizon the changes were asked since) and now, or nullopt when
// that cannot be told: a row removed (the identity sums show it, and no
// update accounts for it), a change to a catalogue no snapshot object is
// made of, or more written rows than are worth sorting out.
std::optional<std::vector<Owner>> ChangedOwners(const std::vector<Catalogue>& before, const Changes& now);

// Whether a horizon proves that nothing changed since `was`.
inline bool Unmoved(const Horizon& was, const Horizon& now) {
  return was.Quiet && was.XMax != 0 && was.XMax == now.XMax;
}

// Reads _check.json; a missing file carries kErrNotExist. The summary is
// only trusted when it names the same build as the metadata it sits beside
// (same fingerprint and generated_at), which the caller checks when it has
// the metadata; writes follow the metadata (see Manager::Build).
base::Result<Summary> ReadSummary(const std::string& path);
base::Status WriteSummary(const std::string& path, const Summary& s);

}  // namespace quelt::schemasnap
