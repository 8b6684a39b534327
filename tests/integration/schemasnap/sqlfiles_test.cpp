// Every file a build writes is SQL the server's own grammar takes: names
// that are reserved key words come quoted, and a constraint trigger's
// constraint file holds the statement that defines it.
#include <string>

#include "db/pg/parse.h"
#include "fixture.h"

namespace quelt::schemasnap::testing {
namespace {

TEST_F(SnapDB, EveryWrittenFileParses) {
  Sql(kFixtureSQL);
  Sql(R"sql(
create schema "order";
create schema "join";
create schema "int";
create table "order"."select" ("from" int primary key, "user" text);
create table "join".t (x int);
create table "int".t (x int);
create table public.rental (id int primary key);
create table public.rental_log (id int, rental_id int);
create function public.check_payment() returns trigger language plpgsql as $$ begin return null; end $$;
create constraint trigger payment_check after insert or update on public.rental_log
  deferrable initially deferred for each row execute function public.check_payment();
)sql");
  ASSERT_TRUE(MustBuild(true).Changed);

  EXPECT_EQ(File("order/schema.sql"), "CREATE SCHEMA \"order\";");
  EXPECT_EQ(File("join/schema.sql"), "CREATE SCHEMA \"join\";");
  EXPECT_EQ(File("int/schema.sql"), "CREATE SCHEMA int;");  // a key word, but a fine bare name
  const std::string con = File("public/constraints/rental_log.payment_check.sql");
  EXPECT_TRUE(con.starts_with("CREATE CONSTRAINT TRIGGER payment_check AFTER INSERT OR UPDATE ON public.rental_log"))
      << con;
  EXPECT_NE(con.find("DEFERRABLE INITIALLY DEFERRED"), std::string::npos) << con;
  EXPECT_EQ(con.find("ADD CONSTRAINT"), std::string::npos) << con;

  int files = 0;
  for (const auto& rel : Walk(Cur())) {
    ++files;
    auto parsed = db::pg::ParseStatements(File(rel));
    EXPECT_TRUE(parsed && !parsed->empty()) << rel << ": " << (parsed ? "empty" : parsed.error().Message()) << "\n"
                                            << File(rel);
  }
  EXPECT_GT(files, 60);

  // The constraint's file loads: dropped, then run from the file.
  Sql("drop trigger payment_check on public.rental_log");
  Sql(con);
  EXPECT_EQ(Scalar(conn_, "select count(*) from pg_constraint where conname = 'payment_check' and contype = 't'"), "1");
  // And so does the schema's.
  Sql("drop schema \"order\" cascade");
  Sql(File("order/schema.sql"));
  EXPECT_EQ(Scalar(conn_, "select count(*) from pg_namespace where nspname = 'order'"), "1");
}

}  // namespace
}  // namespace quelt::schemasnap::testing
