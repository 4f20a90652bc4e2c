// What may appear in the logs: request targets and database addresses with their secrets masked.
#include <gtest/gtest.h>

#include "server/front/access_log.hpp"
#include "server/store/store.hpp"

namespace quarlo::server {
namespace {

TEST(Logs, SecretsInTargetsAndUrlsAreMasked) {
  EXPECT_EQ(loggableTarget("/sub-9c8b7a69-5847-4362-a514-0f1e2d3c4b5a/ip"), "/sub-***/ip");
  EXPECT_EQ(loggableTarget("/sub-9c8b7a69/ip?x=1"), "/sub-***/ip");
  EXPECT_EQ(loggableTarget("/sub/2c0d3265dd43034e30f0d410a3a6cef448d75dd3ece2697e"), "/sub/***");
  EXPECT_EQ(loggableTarget("/sub-9c8b7a69/ipx"), "/sub-***");  // mistyped, still a token
  EXPECT_EQ(loggableTarget("/ip?ASN=0&Port=0&IATA=0"), "/ip?ASN=0&Port=0&IATA=0");
  EXPECT_EQ(loggableTarget("/a\"b\n"), "/a\\x22b\\x0a");  // a forged log line cannot start
  // A long target is cut, between escapes, and the cut is marked.
  for (const std::string& tail : {std::string(40'000, 'a'), std::string(40'000, '\n')}) {
    SCOPED_TRACE(tail.substr(0, 1));
    const std::string logged = loggableTarget("/ip?" + tail);
    EXPECT_LE(logged.size(), kMaxLoggedTarget);
    EXPECT_GE(logged.size(), kMaxLoggedTarget - 6);
    EXPECT_TRUE(logged.starts_with("/ip?"));
    EXPECT_TRUE(logged.ends_with("...")) << logged;
    if (tail[0] == '\n') {
      EXPECT_TRUE(logged.ends_with("\\x0a...")) << logged;
    }
  }
  const std::string fits = "/ip?" + std::string(kMaxLoggedTarget - 4, 'a');
  EXPECT_EQ(loggableTarget(fits), fits);
  // Every other spelling of an upload or list target hides the secret too.
  const std::pair<const char*, const char*> forms[] = {
      {"http://127.0.0.1:2052/sub-9c8b7a69-5847/ip", "http://127.0.0.1:2052/sub-***/ip"},
      {"/sub-9c8b7a69-5847/ip/", "/sub-***"},
      {"/%73ub-9c8b7a69-5847/ip", "/sub-***/ip"},
      {"/sub%2d9c8b7a69-5847%2Fip", "/sub-***/ip"},
      {"/SUB-9c8b7a69-5847/ip", "/sub-***/ip"},
      {"//sub-9c8b7a69-5847/ip?a=b", "//sub-***/ip"},
      {"/sub/9c8b7a69-5847/", "/sub/***"},
      {"/sub%2F9c8b7a69-5847", "/sub/***"},
      {"/sub-9c8b7a69%2D5847%", "/sub-***"},
  };
  for (const auto& [target, logged] : forms) {
    SCOPED_TRACE(target);
    EXPECT_EQ(loggableTarget(target), logged);
  }
  // A query that spells out an upload or list path, in any spelling, loses what follows it.
  const std::pair<const char*, const char*> queries[] = {
      {"/ip?next=/sub-S3CRETtok/ip", "/ip?next=/sub-***"},
      {"/ip?next=%2Fsub%2DS3CRETtok", "/ip?next=/sub-***"},
      {"/ip?next=%2fsub%2dS3CRETtok", "/ip?next=/sub-***"},
      {"/ip?next=/SUB/S3CRETtok", "/ip?next=/sub/***"},
      {"/ip?next=%2FSuB%2FS3CRETtok&a=b", "/ip?next=/sub/***"},
      {"/ip?a=%zz&next=/sub-S3CRETtok%", "/ip?a=%zz&next=/sub-***"},
      {"/ip?x=/sub/S3CRETtok&y=/sub-S3CRETtok", "/ip?x=/sub/***"},
      {"/x?%2F%73%75%62%2DS3CRETtok", "/x?/sub-***"},
  };
  for (const auto& [target, logged] : queries) {
    SCOPED_TRACE(target);
    const std::string got = loggableTarget(target);
    EXPECT_EQ(got, logged);
    EXPECT_EQ(got.find("S3CRET"), std::string::npos);
  }

  EXPECT_EQ(redactDatabaseUrl("postgresql://quarlo:s3cret@db:5432/quarlo"), "postgresql://quarlo:***@db:5432/quarlo");
  EXPECT_EQ(redactDatabaseUrl("postgresql://quarlo:p@ss@db/quarlo"), "postgresql://quarlo:***@db/quarlo");
  EXPECT_EQ(redactDatabaseUrl("postgresql://quarlo:pa/s?s#@db/quarlo"), "postgresql://quarlo:***@db/quarlo");
  EXPECT_EQ(redactDatabaseUrl("postgresql://db/quarlo?user=q&password=s3cret&sslmode=require"),
            "postgresql://db/quarlo?user=q&password=***&sslmode=require");
  EXPECT_EQ(redactDatabaseUrl("postgresql://quarlo@db/quarlo"), "postgresql://quarlo@db/quarlo");
  EXPECT_EQ(redactDatabaseUrl("sqlite:/var/lib/quarlo.db"), "sqlite:/var/lib/quarlo.db");
  // A password written without percent-encoding, made of URL delimiters, never shows.
  for (char d : std::string(":/?#[]@!$&'()*+,;= %")) {
    const std::string password = std::string("Pw") + d + "x" + d + "Q";
    SCOPED_TRACE(password);
    const std::string shown =
        redactDatabaseUrl("postgresql://quarlo:" + password + "@db.internal:5432/quarlo?sslmode=verify-full");
    EXPECT_EQ(shown, "postgresql://quarlo:***@db.internal:5432/quarlo?sslmode=verify-full");
    const std::string inQuery =
        redactDatabaseUrl("postgresql://db/quarlo?user=q&password=" + password + "&sslmode=verify-full");
    EXPECT_EQ(inQuery.find(password), std::string::npos) << inQuery;
  }
}

TEST(Logs, EverySecretLibpqKnowsIsMaskedInADatabaseUrl) {
  // Each secret below holds "S3cr": none of it, in any spelling, may show.
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql://quarlo:S3cret@db/quarlo", "postgresql://quarlo:***@db/quarlo"},
      {"postgresql://quarlo:%53%33cr%40t@db/quarlo", "postgresql://quarlo:***@db/quarlo"},
      {"postgres://db/quarlo?sslpassword=S3crKey&sslmode=verify-full",
       "postgres://db/quarlo?sslpassword=***&sslmode=verify-full"},
      {"postgresql://db/quarlo?pass%77ord=S3cret", "postgresql://db/quarlo?pass%77ord=***"},
      {"postgresql://db/quarlo?password=%53%33cret&user=q", "postgresql://db/quarlo?password=***&user=q"},
      {"host=db dbname=quarlo password=S3cret sslpassword='S3cr key'",
       "password=*** dbname=quarlo host=db sslpassword=***"},
      {"host=db user='o\\'neil' password = S3cret", "user='o\\'neil' password=*** host=db"},
      // libpq cannot read these: only the scheme shows.
      {"postgresql://db/quarlo?password=S3cret&nosuchoption=1", "postgresql://***"},
      {"postgresql://db/quarlo?password=S3cr%zz", "postgresql://***"},
      {"host=db password='S3cret", "***"},
  };
  for (const auto& [url, shown] : cases) {
    SCOPED_TRACE(url);
    const std::string got = redactDatabaseUrl(url);
    EXPECT_EQ(got, shown);
    EXPECT_EQ(got.find("S3cr"), std::string::npos);
    EXPECT_EQ(got.find("%53%33"), std::string::npos);
  }
  // An SQLite path holds no secret and shows as given.
  EXPECT_EQ(redactDatabaseUrl("sqlite:/var/lib/quarlo/pass=word.db"), "sqlite:/var/lib/quarlo/pass=word.db");
}

}  // namespace
}  // namespace quarlo::server
