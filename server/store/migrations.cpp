#include "server/store/migrations.hpp"

#include <array>
#include <string_view>

namespace quarlo::server {

namespace {

// Where the two dialects truly differ, a step says {word}, written out per backend here.
struct Word {
  std::string_view name, sqlite, postgres;
};
constexpr std::array kWords{
    // A row number that grows with each insert, so rows keep the order they were first stored in.
    Word{"{id}", "INTEGER PRIMARY KEY AUTOINCREMENT", "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY"},
    // A 64-bit integer: SQLite's INTEGER is one already.
    Word{"{int}", "INTEGER", "BIGINT"},
    // SQLite has no boolean type: 0 or 1.
    Word{"{bool}", "INTEGER", "BOOLEAN"},
    Word{"{bytes}", "BLOB", "BYTEA"},
    // At most 256 characters: SQLite does not enforce a VARCHAR length, a CHECK does.
    Word{"{code}", "TEXT NOT NULL UNIQUE CHECK (length(sub_link) <= 256)", "VARCHAR(256) NOT NULL UNIQUE"},
};

struct Step {
  std::string_view sql;
  bool postgresOnly = false;  // nothing to do on SQLite, counted there all the same
};

constexpr Step kSteps[] = {
    {R"(CREATE TABLE candidates (
         id {id},
         uuid TEXT NOT NULL UNIQUE,
         ip TEXT NOT NULL,
         port {int} NOT NULL,
         source_port {int} NOT NULL,
         iata TEXT NOT NULL,
         tls {bool} NOT NULL,
         asn {int} NOT NULL,
         tcp_delay {int} NOT NULL,
         speed {int} NOT NULL,
         created_at {int} NOT NULL,
         updated_at {int} NOT NULL,
         UNIQUE (ip, port));
       CREATE INDEX candidates_asn ON candidates (asn);
       CREATE INDEX candidates_port ON candidates (port);
       CREATE INDEX candidates_iata ON candidates (iata);
       CREATE TABLE locations (
         id INTEGER PRIMARY KEY CHECK (id = 1),
         body {bytes} NOT NULL,
         updated_at {int} NOT NULL);
       CREATE TABLE subscriptions (
         uuid TEXT PRIMARY KEY,
         owner TEXT NOT NULL UNIQUE,
         ip TEXT NOT NULL,
         sub_link {code},
         updated_at {int} NOT NULL);)"},
    {R"(CREATE TABLE catalogue_version (
         id INTEGER PRIMARY KEY CHECK (id = 1),
         version {int} NOT NULL);
       INSERT INTO catalogue_version (id, version) VALUES (1, 0);)"},
    // Subscriptions are keyed by the uploader's address. Records from when one record served
    // every client of a build keep their code and list; the prefix keeps any address from
    // renewing them.
    {R"(ALTER TABLE subscriptions RENAME COLUMN owner TO uploader;
       UPDATE subscriptions SET uploader = 'token:' || uploader;)"},
    // Records count against the network they were uploaded from (SubscriptionCaps) and expire
    // when not renewed. Earlier records belong to no network until their uploader renews them.
    {R"(ALTER TABLE subscriptions ADD COLUMN network TEXT NOT NULL DEFAULT '';
       CREATE INDEX subscriptions_network ON subscriptions (network, updated_at);
       CREATE INDEX subscriptions_updated ON subscriptions (updated_at);)"},
    // Each node's fields as its upload carried them (data centre, place, timings), for the page
    // and the feed's JSON and CSV forms. Earlier records have only their address lines.
    {R"(ALTER TABLE subscriptions ADD COLUMN nodes TEXT NOT NULL DEFAULT '';)"},
    // How many scans in a row could not reach a candidate: a refresh removes it after a few.
    {R"(ALTER TABLE candidates ADD COLUMN missed_scans {int} NOT NULL DEFAULT 0;)"},
    // A scan shared by several processes (PostgreSQL alone has them): its chunks of addresses,
    // each claimed by one worker until its lease runs out, and what the chunks handed in found.
    {R"(CREATE TABLE scans (
         id BIGSERIAL PRIMARY KEY,
         started_at BIGINT NOT NULL,
         drop_after BIGINT NOT NULL,
         ended BOOLEAN NOT NULL DEFAULT false);
       CREATE UNIQUE INDEX scans_one_running ON scans ((true)) WHERE NOT ended;
       CREATE TABLE scan_chunks (
         scan BIGINT NOT NULL REFERENCES scans (id) ON DELETE CASCADE,
         number BIGINT NOT NULL,
         done BOOLEAN NOT NULL DEFAULT false,
         worker TEXT NOT NULL DEFAULT '',
         lease_until BIGINT NOT NULL DEFAULT 0,
         PRIMARY KEY (scan, number));
       CREATE TABLE scan_addresses (
         scan BIGINT NOT NULL,
         number BIGINT NOT NULL,
         position BIGINT NOT NULL,
         ip TEXT NOT NULL,
         port BIGINT NOT NULL,
         tls BOOLEAN NOT NULL,
         asn BIGINT NOT NULL,
         PRIMARY KEY (scan, number, position),
         FOREIGN KEY (scan, number) REFERENCES scan_chunks (scan, number) ON DELETE CASCADE);
       CREATE TABLE scan_found (
         scan BIGINT NOT NULL REFERENCES scans (id) ON DELETE CASCADE,
         uuid TEXT NOT NULL,
         ip TEXT NOT NULL,
         port BIGINT NOT NULL,
         source_port BIGINT NOT NULL,
         iata TEXT NOT NULL,
         tls BOOLEAN NOT NULL,
         asn BIGINT NOT NULL,
         tcp_delay BIGINT NOT NULL,
         PRIMARY KEY (scan, ip, port));)",
     /*postgresOnly*/ true},
    // A record counts against each of its nested networks (an IPv4 /24 and /16, an IPv6 /56, /48
    // and /32), one row a network, and remembers its client: with a record per upload, a new one
    // past a cap replaces only its own client's oldest. Earlier records keep the one network they
    // counted in; their client is their key where that is an IPv4 address or an IPv6 /64.
    {R"(CREATE TABLE subscription_networks (
         network TEXT NOT NULL,
         uuid TEXT NOT NULL REFERENCES subscriptions (uuid) ON DELETE CASCADE,
         PRIMARY KEY (network, uuid));
       CREATE INDEX subscription_networks_uuid ON subscription_networks (uuid);
       INSERT INTO subscription_networks (network, uuid) SELECT network, uuid FROM subscriptions WHERE network <> '';
       DROP INDEX subscriptions_network;
       ALTER TABLE subscriptions DROP COLUMN network;
       ALTER TABLE subscriptions ADD COLUMN client TEXT NOT NULL DEFAULT '';
       UPDATE subscriptions SET client = uploader WHERE uploader NOT LIKE '%:%' OR uploader LIKE '%/64';
       CREATE INDEX subscriptions_client ON subscriptions (client, updated_at);)"},
    // A shared scan keeps whether it may probe reserved addresses, so a worker that joins it
    // follows the scan's own setting.
    {R"(ALTER TABLE scans ADD COLUMN allow_reserved BOOLEAN NOT NULL DEFAULT false;)", /*postgresOnly*/ true},
};

std::string inDialect(std::string_view sql, Dialect dialect) {
  std::string out(sql);
  for (const Word& w : kWords) {
    const std::string_view word = dialect == Dialect::Sqlite ? w.sqlite : w.postgres;
    for (auto at = out.find(w.name); at != std::string::npos; at = out.find(w.name, at + word.size()))
      out.replace(at, w.name.size(), word);
  }
  return out;
}

}  // namespace

std::vector<std::string> migrations(Dialect dialect) {
  std::vector<std::string> out;
  for (const Step& step : kSteps)
    out.push_back(step.postgresOnly && dialect != Dialect::Postgres ? std::string() : inDialect(step.sql, dialect));
  return out;
}

}  // namespace quarlo::server
