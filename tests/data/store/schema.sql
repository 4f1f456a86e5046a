CREATE TABLE x_datasets (id INTEGER PRIMARY KEY, name TEXT NOT NULL, local_only INTEGER NOT NULL DEFAULT 0, version INTEGER NOT NULL DEFAULT 1, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE x_tables (id INTEGER PRIMARY KEY, dataset_id INTEGER NOT NULL REFERENCES x_datasets(id) ON DELETE CASCADE, sql_name TEXT NOT NULL UNIQUE, label TEXT NOT NULL, source TEXT NOT NULL, row_count INTEGER NOT NULL DEFAULT 0, skipped INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
CREATE TABLE x_columns (table_id INTEGER NOT NULL REFERENCES x_tables(id) ON DELETE CASCADE, position INTEGER NOT NULL, sql_name TEXT NOT NULL, label TEXT NOT NULL, kind TEXT NOT NULL, description TEXT, unreadable INTEGER NOT NULL DEFAULT 0, profile TEXT NOT NULL DEFAULT '{}', PRIMARY KEY (table_id, position));
CREATE TABLE x_links (table_id INTEGER NOT NULL REFERENCES x_tables(id) ON DELETE CASCADE, column_name TEXT NOT NULL, ref_table_id INTEGER NOT NULL REFERENCES x_tables(id) ON DELETE CASCADE, ref_column TEXT NOT NULL, confirmed INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (table_id, column_name, ref_table_id));
CREATE TABLE x_notes (id INTEGER PRIMARY KEY, dataset_id INTEGER NOT NULL REFERENCES x_datasets(id) ON DELETE CASCADE, text TEXT NOT NULL, origin TEXT NOT NULL CHECK (origin IN ('user', 'model')), created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE x_models (id INTEGER PRIMARY KEY, dataset_id INTEGER NOT NULL REFERENCES x_datasets(id) ON DELETE CASCADE, name TEXT NOT NULL, kind TEXT NOT NULL, target TEXT NOT NULL, spec TEXT NOT NULL, metrics TEXT NOT NULL, data_version INTEGER NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE x_chat_datasets (conversation_id TEXT NOT NULL, dataset_id INTEGER NOT NULL REFERENCES x_datasets(id) ON DELETE CASCADE, PRIMARY KEY (conversation_id, dataset_id));
CREATE TABLE x_documents (id INTEGER PRIMARY KEY, dataset_id INTEGER NOT NULL REFERENCES x_datasets(id) ON DELETE CASCADE, name TEXT NOT NULL, kind TEXT NOT NULL CHECK (kind IN ('document', 'image')), pages INTEGER, unit TEXT, file TEXT, chars INTEGER NOT NULL DEFAULT 0, described INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, pinned INTEGER NOT NULL DEFAULT 0);
CREATE TABLE x_passages (id INTEGER PRIMARY KEY, document_id INTEGER NOT NULL REFERENCES x_documents(id) ON DELETE CASCADE, page INTEGER, position INTEGER NOT NULL, text TEXT NOT NULL, context TEXT NOT NULL DEFAULT '');
CREATE INDEX x_passages_by_document ON x_passages(document_id);
CREATE TABLE x_chat_all (conversation_id TEXT PRIMARY KEY);
CREATE TABLE x_chat_documents (conversation_id TEXT NOT NULL, document_id INTEGER NOT NULL REFERENCES x_documents(id) ON DELETE CASCADE, PRIMARY KEY (conversation_id, document_id));
CREATE TABLE x_chat_tables (conversation_id TEXT NOT NULL, table_id INTEGER NOT NULL REFERENCES x_tables(id) ON DELETE CASCADE, PRIMARY KEY (conversation_id, table_id));
CREATE VIRTUAL TABLE x_passages_fts USING fts5(text, context, content='x_passages', content_rowid='id', tokenize="porter unicode61 categories 'L* N* Co M*'")
/* x_passages_fts(text,context) */;
CREATE TABLE IF NOT EXISTS 'x_passages_fts_data'(id INTEGER PRIMARY KEY, block BLOB);
CREATE TABLE IF NOT EXISTS 'x_passages_fts_idx'(segid, term, pgno, PRIMARY KEY(segid, term)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS 'x_passages_fts_docsize'(id INTEGER PRIMARY KEY, sz BLOB);
CREATE TABLE IF NOT EXISTS 'x_passages_fts_config'(k PRIMARY KEY, v) WITHOUT ROWID;
CREATE TRIGGER x_passages_ai AFTER INSERT ON x_passages BEGIN
  INSERT INTO x_passages_fts(rowid, text, context) VALUES (new.id, new.text, new.context);
END;
CREATE TRIGGER x_passages_ad AFTER DELETE ON x_passages BEGIN
  INSERT INTO x_passages_fts(x_passages_fts, rowid, text, context) VALUES ('delete', old.id, old.text, old.context);
END;
CREATE TRIGGER x_passages_au AFTER UPDATE OF text, context ON x_passages BEGIN
  INSERT INTO x_passages_fts(x_passages_fts, rowid, text, context) VALUES ('delete', old.id, old.text, old.context);
  INSERT INTO x_passages_fts(rowid, text, context) VALUES (new.id, new.text, new.context);
END;
