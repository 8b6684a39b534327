// The checks of a read-only run (the executor's read-only modes,
// executor.h): the transaction must still be open and read-only after each
// statement (and the client encoding still UTF8 and
// standard_conforming_strings still on, so that the server reads the next
// statement as it was judged), and what a read-only connection refuses
// outright.
#pragma once

#include <cstddef>
#include <string_view>

#include "db/pg/handles.h"
#include "base/context.h"
#include "base/error.h"

namespace quelt::db {

// What a read-only connection refuses outright (an import, cancelling or
// terminating a backend, a statistics reset): fails with "read-only: <what>
// is not allowed" when readOnly.
base::Status RefuseWhenReadOnly(bool readOnly, std::string_view what);

// Whether an error is a read-only run's refusal ("read-only: ..." or
// "read-only connection: ..."): the client's to mend, not the server's.
bool IsReadOnlyRefusal(const base::Error& e);

// The error of a read-only run whose statement `number` ended, or would have
// ended, the transaction.
base::Error EndedTransactionError(size_t number);

}  // namespace quelt::db
