#include "server/store/migrations.hpp"

namespace quarlo::server {

namespace {

const char* const kSqlite[] = {
    R"(CREATE TABLE candidates (
         id INTEGER PRIMARY KEY AUTOINCREMENT,
         uuid TEXT NOT NULL UNIQUE,
         ip TEXT NOT NULL,
         port INTEGER NOT NULL,
         source_port INTEGER NOT NULL,
         iata TEXT NOT NULL,
         tls INTEGER NOT NULL,
         asn INTEGER NOT NULL,
         tcp_delay INTEGER NOT NULL,
         speed INTEGER NOT NULL,
         created_at INTEGER NOT NULL,
         updated_at INTEGER NOT NULL,
         UNIQUE (ip, port));
       CREATE INDEX candidates_asn ON candidates (asn);
       CREATE INDEX candidates_port ON candidates (port);
       CREATE INDEX candidates_iata ON candidates (iata);
       CREATE TABLE locations (
         id INTEGER PRIMARY KEY CHECK (id = 1),
         body BLOB NOT NULL,
         updated_at INTEGER NOT NULL);
       CREATE TABLE subscriptions (
         uuid TEXT PRIMARY KEY,
         owner TEXT NOT NULL UNIQUE,
         ip TEXT NOT NULL,
         sub_link TEXT NOT NULL UNIQUE CHECK (length(sub_link) <= 256),
         updated_at INTEGER NOT NULL);)",
    R"(CREATE TABLE catalogue_version (
         id INTEGER PRIMARY KEY CHECK (id = 1),
         version INTEGER NOT NULL);
       INSERT INTO catalogue_version (id, version) VALUES (1, 0);)",
    // Subscriptions are keyed by the uploader's address. Records from when one record served
    // every client of a build keep their code and list; the prefix keeps any address from
    // renewing them.
    R"(ALTER TABLE subscriptions RENAME COLUMN owner TO uploader;
       UPDATE subscriptions SET uploader = 'token:' || uploader;)",
    // Records count against the network they were uploaded from (SubscriptionCaps) and expire
    // when not renewed. Earlier records belong to no network until their uploader renews them.
    R"(ALTER TABLE subscriptions ADD COLUMN network TEXT NOT NULL DEFAULT '';
       CREATE INDEX subscriptions_network ON subscriptions (network, updated_at);
       CREATE INDEX subscriptions_updated ON subscriptions (updated_at);)",
    // Each node's fields as its upload carried them (data centre, place, timings), for the page
    // and the feed's JSON and CSV forms. Earlier records have only their address lines.
    R"(ALTER TABLE subscriptions ADD COLUMN nodes TEXT NOT NULL DEFAULT '';)",
    // How many scans in a row could not reach a candidate: a refresh removes it after a few.
    R"(ALTER TABLE candidates ADD COLUMN missed_scans INTEGER NOT NULL DEFAULT 0;)",
    // Scans shared by several processes run on PostgreSQL alone; the step keeps both schemas at
    // the same version.
    R"(SELECT 1;)",
};

const char* const kPostgres[] = {
    R"(CREATE TABLE candidates (
         id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
         uuid TEXT NOT NULL UNIQUE,
         ip TEXT NOT NULL,
         port BIGINT NOT NULL,
         source_port BIGINT NOT NULL,
         iata TEXT NOT NULL,
         tls BOOLEAN NOT NULL,
         asn BIGINT NOT NULL,
         tcp_delay BIGINT NOT NULL,
         speed BIGINT NOT NULL,
         created_at BIGINT NOT NULL,
         updated_at BIGINT NOT NULL,
         UNIQUE (ip, port));
       CREATE INDEX candidates_asn ON candidates (asn);
       CREATE INDEX candidates_port ON candidates (port);
       CREATE INDEX candidates_iata ON candidates (iata);
       CREATE TABLE locations (
         id INTEGER PRIMARY KEY CHECK (id = 1),
         body BYTEA NOT NULL,
         updated_at BIGINT NOT NULL);
       CREATE TABLE subscriptions (
         uuid TEXT PRIMARY KEY,
         owner TEXT NOT NULL UNIQUE,
         ip TEXT NOT NULL,
         sub_link VARCHAR(256) NOT NULL UNIQUE,
         updated_at BIGINT NOT NULL);)",
    R"(CREATE TABLE catalogue_version (
         id INTEGER PRIMARY KEY CHECK (id = 1),
         version BIGINT NOT NULL);
       INSERT INTO catalogue_version (id, version) VALUES (1, 0);)",
    // Subscriptions are keyed by the uploader's address. Records from when one record served
    // every client of a build keep their code and list; the prefix keeps any address from
    // renewing them.
    R"(ALTER TABLE subscriptions RENAME COLUMN owner TO uploader;
       UPDATE subscriptions SET uploader = 'token:' || uploader;)",
    // Records count against the network they were uploaded from (SubscriptionCaps) and expire
    // when not renewed. Earlier records belong to no network until their uploader renews them.
    R"(ALTER TABLE subscriptions ADD COLUMN network TEXT NOT NULL DEFAULT '';
       CREATE INDEX subscriptions_network ON subscriptions (network, updated_at);
       CREATE INDEX subscriptions_updated ON subscriptions (updated_at);)",
    // Each node's fields as its upload carried them (data centre, place, timings), for the page
    // and the feed's JSON and CSV forms. Earlier records have only their address lines.
    R"(ALTER TABLE subscriptions ADD COLUMN nodes TEXT NOT NULL DEFAULT '';)",
    // How many scans in a row could not reach a candidate: a refresh removes it after a few.
    R"(ALTER TABLE candidates ADD COLUMN missed_scans BIGINT NOT NULL DEFAULT 0;)",
    // A scan shared by several processes: its chunks of addresses, each claimed by one worker
    // until its lease runs out, and what the chunks handed in found.
    R"(CREATE TABLE scans (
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
};

}  // namespace

std::span<const char* const> sqliteMigrations() { return kSqlite; }
std::span<const char* const> postgresMigrations() { return kPostgres; }

}  // namespace quarlo::server
