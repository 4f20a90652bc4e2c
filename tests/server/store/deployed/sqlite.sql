-- The schema steps as the releases up to schema version 7 ran them on SQLite, kept as they were:
-- a database built from them must open with no step run again or skipped.
-- step 1
CREATE TABLE candidates (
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
         updated_at INTEGER NOT NULL);
-- step 2
CREATE TABLE catalogue_version (
         id INTEGER PRIMARY KEY CHECK (id = 1),
         version INTEGER NOT NULL);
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
ALTER TABLE candidates ADD COLUMN missed_scans INTEGER NOT NULL DEFAULT 0;
-- step 7
SELECT 1;
