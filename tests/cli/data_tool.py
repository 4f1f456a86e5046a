#!/usr/bin/python3
"""velmoran-cli itself on a fresh data folder, driving the data commands as the frontend does: the
store made at start-up, a dataset's records, notes, models and bindings, and the refusals' sentences.

    data_tool.py VELMORAN_CLI

Prints "N passed, N failed" and exits non-zero when a check failed.
"""
import json
import os
import sqlite3
import subprocess
import sys
import tempfile

from local_tool import Folders
from tally import check, summary


def main(cli):
    with tempfile.TemporaryDirectory() as root:
        folders = Folders(root)

        def invoke(name, args):
            done = subprocess.run([cli, "invoke", name, json.dumps(args)], env=folders.env, capture_output=True,
                                  text=True, timeout=60)
            return done.returncode, done.stdout.rstrip("\n"), done.stderr.rstrip("\n")

        code, out, err = invoke("data_list", {})
        check((code, out) == (0, "[]"), "a fresh folder lists no dataset: %r" % ((code, out, err),))
        path = os.path.join(folders.data, "data.sqlite")
        check(os.path.exists(path), "data.sqlite made at start-up")

        # The importer's rows, written the way another program would.
        with sqlite3.connect(path) as db:
            check(db.execute("PRAGMA user_version").fetchone()[0] == 5, "the store is at version 5")
            db.execute("INSERT INTO x_datasets (id, name, created_at, updated_at) VALUES (1, 'Sales', 10, 20)")
            db.execute("INSERT INTO x_tables (id, dataset_id, sql_name, label, source, created_at) "
                       "VALUES (3, 1, 't_orders', 'Orders', 'q.csv', 10)")
            db.execute("CREATE TABLE t_orders (id INTEGER)")

        cases = [
            ("data_rename", {"id": 1, "name": "  Q3\tsales "}, 0, "null"),
            ("data_rename", {"id": 1, "name": "\n"}, 1, "A name can't be empty"),
            ("data_delete_table", {"tableId": 3.0}, 1,
             "invalid args `tableId` for command `data_delete_table`: invalid type: floating point `3.0`, "
             "expected i64"),
            ("data_local_only", {"id": 1, "on": 1}, 1,
             "invalid args `on` for command `data_local_only`: invalid type: integer `1`, expected a boolean"),
            ("data_chat_set", {"conversationId": "c", "sources": {"datasets": None}}, 1,
             "invalid args `sources` for command `data_chat_set`: invalid type: null, expected a sequence"),
            ("data_chat_get", {"conversationId": "unknown"}, 0,
             '{"all":false,"datasets":[],"documents":[],"tables":[]}'),
            ("data_chat_set", {"conversationId": "c", "sources": [True, [1], [], [3]]}, 0, "null"),
            ("data_chat_get", {"conversationId": "c"}, 0, '{"all":true,"datasets":[1],"documents":[],"tables":[3]}'),
            ("data_note_add", {"datasetId": 1, "text": "x", "origin": "Model"}, 1, "origin must be user or model"),
            ("data_note_add", {"datasetId": 9, "text": "x", "origin": "user"}, 1,
             "data storage error: FOREIGN KEY constraint failed"),
            ("data_note_update", {"id": 5, "text": "x"}, 1, "data storage error: Query returned no rows"),
            ("data_model_save", {"datasetId": 9, "name": "m", "kind": "k", "target": "t", "spec": {}, "metrics": {}},
             1, "data storage error: Query returned no rows"),
            ("data_delete_table", {"tableId": 3}, 0, "null"),
            ("data_delete_table", {"tableId": 3}, 1, "data storage error: Query returned no rows"),
            ("data_chat_prune", {"keep": []}, 0, "2"),  # all and the dataset; the table went with it
        ]
        for name, args, want_code, want in cases:
            code, out, err = invoke(name, args)
            got = out if code == 0 else err
            check((code, got) == (want_code, want), "%s %s: %r" % (name, json.dumps(args), (code, out, err)))

        code, note, err = invoke("data_note_add", {"datasetId": 1, "text": " a\n note ", "origin": "user",
                                                   "restoreId": 12})
        check(code == 0 and json.loads(note)["id"] == 12 and json.loads(note)["text"] == "a note",
              "a note restored under a free id: %r" % ((code, note, err),))
        code, model, err = invoke("data_model_save", {"datasetId": 1, "name": "fit", "kind": "linear", "target": "y",
                                                      "spec": {"b": 1, "a": 2}, "metrics": None})
        check(code == 0 and '"spec":{"a":2,"b":1},"metrics":null,"dataVersion":2' in model,
              "a model saved against the dataset's version: %r" % ((code, model, err),))

        code, out, err = invoke("data_list", {})
        listed = json.loads(out) if code == 0 else []
        check(len(listed) == 1 and list(listed[0].keys()) ==
              ["id", "name", "localOnly", "version", "createdAt", "updatedAt", "tables", "notes", "models",
               "documents"], "the dataset's keys in their order: %r" % ((code, out, err),))
        if listed:
            d = listed[0]
            check((d["name"], d["version"], d["tables"], d["documents"]) == ("Q3 sales", 2, [], []),
                  "renamed, one table deleted: %r" % d)
            check([n["id"] for n in d["notes"]] == [12] and [m["name"] for m in d["models"]] == ["fit"],
                  "notes and models listed: %r" % d)

        code, out, err = invoke("data_delete", {"id": 1})
        check((code, out) == (0, "null"), "the dataset deleted: %r" % ((code, out, err),))
        check(invoke("data_list", {})[1] == "[]", "nothing left")
    return summary()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
