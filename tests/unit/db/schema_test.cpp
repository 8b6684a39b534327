/*
 * Builds small catalogues in temporary databases, reads them back with SchemaOnConn and compares
 * the tree and its JSON form. The tree is a list of schemas holding relations, which in turn hold
 * columns. The tests pin which schemas and relations appear, in what order, and how keys, defaults
 * and sizes are reported. The last test reads the tree inside an open transaction while a second
 * connection changes the catalogue.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/catalog/schema_conn.h"
#include "oneshot_fixture.h"

namespace quelt::db {
namespace {

using testing::MustExec;
using testing::TempDatabase;

TEST(SchemaTree, EmptyDatabaseIsEmptyList) {
  QUELT_REQUIRE_PG();
  TempDatabase db;
  auto tree = SchemaOnConn(base::Context(), db.conn());
  ASSERT_TRUE(tree) << tree.error().Message();
  // A new database normally has a public schema already. With no relations in it, it is left out
  // instead of being listed as an empty entry.
  EXPECT_EQ(boost::json::serialize(SchemaTreeToJSON(*tree)), "[]");
}

TEST(SchemaTree, KindsOrderColumnsAndFilters) {
  QUELT_REQUIRE_PG();
  TempDatabase db;
  // The dropped column gone keeps an entry in pg_attribute, which the reader has to skip. The
  // serial column creates a sequence inside b_app, which must not show up among its relations. The
  // foreign data wrapper has no handler, so ft can be listed but its rows cannot be read.
  MustExec(db.conn(),
           "create schema b_app;"
           "create table b_app.items (id serial primary key, name character varying(40) not null,"
           " price numeric(10,2) default 0, tags integer[], gone int,"
           " total numeric generated always as (price * 2) stored);"
           "alter table b_app.items drop column gone;"
           "create table b_app.analysed (k int); insert into b_app.analysed select generate_series(1, 3);"
           "analyze b_app.analysed;"
           "create view b_app.v as select id, name from b_app.items;"
           "create materialized view b_app.mv as select 1 as one;"
           "create table b_app.parted (k int, v text, primary key (k, v)) partition by range (k);"
           "create table b_app.incl (id int, label text, primary key (id) include (label));"
           "create table b_app.parted_1 partition of b_app.parted for values from (0) to (10);"
           "create foreign data wrapper dbq_fdw; create server dbq_srv foreign data wrapper dbq_fdw;"
           "create foreign table b_app.ft (x int) server dbq_srv;"
           // Left out: schemas with only sequences, functions or types.
           "create schema c_seq; create sequence c_seq.s;"
           "create schema d_fun; create function d_fun.f() returns int language sql as 'select 1';"
           "create schema e_typ; create type e_typ.mood as enum ('a');"
           // Kept: pg only as a prefix without the underscore.
           "create schema pgxdata; create table pgxdata.t (a int);"
           "create schema a_first; create table a_first.z (a int); create table a_first.\"A\" (a int);");

  auto tree = SchemaOnConn(base::Context(), db.conn());
  ASSERT_TRUE(tree) << tree.error().Message();

  std::vector<std::string> schemas;
  for (const auto& s : *tree) schemas.push_back(s.name);
  // Sorted by name and not by creation, as b_app was made first. The empty public schema is
  // missing along with c_seq, d_fun and e_typ.
  EXPECT_EQ(schemas, (std::vector<std::string>{"a_first", "b_app", "pgxdata"}));

  // Relations by name (byte order) within a schema, with their kinds.
  std::vector<std::string> rels;
  for (const auto& t : (*tree)[1].tables) rels.push_back(t.name + ":" + t.kind);
  // A partitioned table and its partition both count as plain tables, and the sequence behind
  // items.id is absent.
  EXPECT_EQ(rels, (std::vector<std::string>{"analysed:table", "ft:foreign", "incl:table",
                                            "items:table", "mv:matview", "parted:table",
                                            "parted_1:table", "v:view"}));
  // The table z was created before A, so A coming first shows the sort.
  EXPECT_EQ((*tree)[0].tables[0].name, "A");

  // Points into the tree, so it is valid only while the tree is alive and unchanged.
  const TableInfo* items = nullptr;
  for (const auto& t : (*tree)[1].tables) {
    if (t.name == "items") items = &t;
    if (t.name == "analysed") {
      // The estimate comes from the statistics that ANALYZE stored for the three inserted rows.
      EXPECT_EQ(t.estRows, 3);
    }
    if (t.name == "v") {
      // A view has no storage of its own, yet it still gets a size text and not an empty one.
      EXPECT_EQ(t.sizeText, "0 bytes");
    }
  }
  ASSERT_NE(items, nullptr);
  // Some servers store -1 rows for a table never analysed; the tree has to give 0 either way.
  EXPECT_EQ(items->estRows, 0);  // never analysed
  // The exact size depends on the server's storage, so only its presence is checked.
  EXPECT_FALSE(items->sizeText.empty());

  // Comparing the serialized text also pins the order of the keys. A column without a default,
  // such as tags, has no default key at all, while the generated column total gives its expression
  // there, with the cast the server adds to the 2.
  EXPECT_EQ(boost::json::serialize(TableInfoToJSON(*items)["columns"]),
            R"j([{"name":"id","type":"integer","nullable":false,)j"
            R"j("default":"nextval('b_app.items_id_seq'::regclass)","primary":true},)j"
            R"j({"name":"name","type":"character varying(40)","nullable":false,"primary":false},)j"
            R"j({"name":"price","type":"numeric(10,2)","nullable":true,"default":"0","primary":false},)j"
            R"j({"name":"tags","type":"integer[]","nullable":true,"primary":false},)j"
            R"j({"name":"total","type":"numeric","nullable":true,"default":"(price * (2)::numeric)","primary":false}])j");

  for (const auto& t : (*tree)[1].tables) {
    if (t.name == "parted") {
      ASSERT_EQ(t.columns.size(), 2u);
      // Both columns of the key (k, v) are marked, not just the first.
      EXPECT_TRUE(t.columns[0].primary);
      EXPECT_TRUE(t.columns[1].primary);
    }
    // A column the key index only carries (INCLUDE) is not a key column.
    if (t.name == "incl") {
      ASSERT_EQ(t.columns.size(), 2u);
      EXPECT_TRUE(t.columns[0].primary);
      EXPECT_FALSE(t.columns[1].primary);
    }
  }
}

// Another session drops a table while the tree is read: the catalogue
// snapshot still lists it, the size function finds it gone. The tree is
// read without it instead of failing.
TEST(SchemaTree, ATableDroppedWhileReadingIsLeftOut) {
  QUELT_REQUIRE_PG();
  TempDatabase db;
  MustExec(db.conn(), "create table kept (a int); create table dropped (a int)");
  // The snapshot is taken before the drop and kept by the transaction.
  MustExec(db.conn(), "begin isolation level repeatable read; select count(*) from pg_catalog.pg_class");
  // The open transaction has read only pg_class, so it holds no lock on the table dropped. Had it
  // read that table, the drop below would wait for it and the test would hang.
  auto other = db.Connect();
  MustExec(*other, "drop table dropped");
  auto tree = SchemaOnConn(base::Context(), db.conn());
  ASSERT_TRUE(tree) << tree.error().Message();
  ASSERT_EQ(tree->size(), 1u);
  ASSERT_EQ((*tree)[0].tables.size(), 1u);
  EXPECT_EQ((*tree)[0].tables[0].name, "kept");
  EXPECT_EQ((*tree)[0].tables[0].columns.size(), 1u);
  MustExec(db.conn(), "rollback");
}

}  // namespace
}  // namespace quelt::db
