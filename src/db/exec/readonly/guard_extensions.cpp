// The extension functions a read-only run may call whatever volatility
// their extension declares, by extension and name.
//
// Each was checked against PostgreSQL 15's contrib (Debian's
// postgresql-contrib): volatile there only because its answer changes from
// call to call (it reads pages, shared buffers, the free space map, row
// locks or the statement statistics as they are now, or draws random
// bytes), never because it changes anything:
// - pgstattuple: tuple, index and page statistics, read through the buffer
//   manager under the locks a plain read takes;
// - pg_buffercache: the shared buffers' headers;
// - pg_freespacemap: the free space map;
// - pgrowlocks: the row locks of a table, read by a scan;
// - pg_stat_statements: the statement statistics and their texts, never
//   pg_stat_statements_reset;
// - sslinfo: the session's TLS state and client certificate;
// - uuid-ossp: UUIDs computed from the clock, the MAC address, random bytes
//   or a name;
// - pgcrypto: random bytes, UUIDs and salts, and the PGP encryptions, which
//   draw a random session key; the rest of pgcrypto is immutable.
// The functions of these extensions that are not volatile are listed too,
// so that the list reads as what each extension offers; a function that is
// not here still passes when it is not volatile and its extension is not
// denied (guard_functions.cpp).
#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <utility>

#include "db/exec/readonly/guard_functions.h"

namespace quelt::db {
namespace {

using Name = std::pair<std::string_view, std::string_view>;  // extension, function

// Sorted, so that a lookup is a binary search.
constexpr std::array<Name, 38> kExtensionFunctions = {{
    {"pg_buffercache", "pg_buffercache_pages"},
    {"pg_freespacemap", "pg_freespace"},
    {"pg_stat_statements", "pg_stat_statements"},
    {"pg_stat_statements", "pg_stat_statements_info"},
    {"pgcrypto", "gen_random_bytes"},
    {"pgcrypto", "gen_random_uuid"},
    {"pgcrypto", "gen_salt"},
    {"pgcrypto", "pgp_pub_encrypt"},
    {"pgcrypto", "pgp_pub_encrypt_bytea"},
    {"pgcrypto", "pgp_sym_encrypt"},
    {"pgcrypto", "pgp_sym_encrypt_bytea"},
    {"pgrowlocks", "pgrowlocks"},
    {"pgstattuple", "pg_relpages"},
    {"pgstattuple", "pgstatginindex"},
    {"pgstattuple", "pgstathashindex"},
    {"pgstattuple", "pgstatindex"},
    {"pgstattuple", "pgstattuple"},
    {"pgstattuple", "pgstattuple_approx"},
    {"sslinfo", "ssl_cipher"},
    {"sslinfo", "ssl_client_cert_present"},
    {"sslinfo", "ssl_client_dn"},
    {"sslinfo", "ssl_client_dn_field"},
    {"sslinfo", "ssl_client_serial"},
    {"sslinfo", "ssl_extension_info"},
    {"sslinfo", "ssl_is_used"},
    {"sslinfo", "ssl_issuer_dn"},
    {"sslinfo", "ssl_issuer_field"},
    {"sslinfo", "ssl_version"},
    {"uuid-ossp", "uuid_generate_v1"},
    {"uuid-ossp", "uuid_generate_v1mc"},
    {"uuid-ossp", "uuid_generate_v3"},
    {"uuid-ossp", "uuid_generate_v4"},
    {"uuid-ossp", "uuid_generate_v5"},
    {"uuid-ossp", "uuid_nil"},
    {"uuid-ossp", "uuid_ns_dns"},
    {"uuid-ossp", "uuid_ns_oid"},
    {"uuid-ossp", "uuid_ns_url"},
    {"uuid-ossp", "uuid_ns_x500"},
}};

// Strictly ascending: a wrong size leaves empty names at the end, which
// breaks the order too.
static_assert(std::adjacent_find(kExtensionFunctions.begin(), kExtensionFunctions.end(),
                                 std::greater_equal<>()) == kExtensionFunctions.end());

}  // namespace

bool AllowedExtensionFunction(std::string_view extension, std::string_view function) {
  return std::binary_search(kExtensionFunctions.begin(), kExtensionFunctions.end(),
                            Name{extension, function});
}

}  // namespace quelt::db
