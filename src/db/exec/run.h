// What the layers above db use of a run of SQL besides the session and the
// engine: the records a run emits (Event and its kinds, Column, Row) and the
// refusal of a text that PostgreSQL would read cut short (CheckSQLText).
// They live with the client code in db/pg; above db they are reached
// through this header only.
#pragma once

#include "db/pg/records.h"
#include "db/pg/sqltext.h"
