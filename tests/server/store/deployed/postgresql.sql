-- The schema steps as the releases up to schema version 7 ran them on PostgreSQL, kept as they were:
-- a database built from them must open with no step run again or skipped.
-- step 1
CREATE TABLE candidates (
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
         updated_at BIGINT NOT NULL);
-- step 2
CREATE TABLE catalogue_version (
         id INTEGER PRIMARY KEY CHECK (id = 1),
         version BIGINT NOT NULL);
       INSERT INTO catalogue_version (id, version) VALUES (1, 0);
-- step 3
ALTER TABLE subscriptions RENAME COLUMN owner TO uploader;
       UPDATE subscriptions SET uploader = 'token:' || uploader;
-- step 4
ALTER TABLE subscriptions ADD COLUMN network TEXT NOT NULL DEFAULT '';
       CREATE INDEX subscriptions_network ON subscriptions (network, updated_at);
       CREATE INDEX subscriptions_updated ON subscriptions (updated_at);
-- step 5
ALTER TABLE subscriptions ADD COLUMN nodes TEXT NOT NULL DEFAULT '';
-- step 6
ALTER TABLE candidates ADD COLUMN missed_scans BIGINT NOT NULL DEFAULT 0;
-- step 7
CREATE TABLE scans (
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
         PRIMARY KEY (scan, ip, port));
