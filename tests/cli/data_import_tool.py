#!/usr/bin/python3
"""velmoran-cli batch on a fresh data folder, adding a kept attachment copy to the Knowledge base as the
frontend does: data_preview_attachment, then data_import with its token, the Dataset answered beside
the "data-import-progress" lines, and the rows in data.sqlite read back by Python's sqlite3.

    data_import_tool.py VELMORAN_CLI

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

KEPT_ID = "00112233445566778899aabb"


def main(cli):
    with tempfile.TemporaryDirectory() as root:
        folders = Folders(root)
        kept = os.path.join(folders.data, "attachments", KEPT_ID)
        os.makedirs(kept)
        rows = ["id,city,amount,day"] + [f"{i},c{i % 3},{i * 2.5},2024-03-{i % 28 + 1:02d}" for i in range(12_345)]
        with open(os.path.join(kept, "orders.csv"), "w") as f:
            f.write("\n".join(rows) + "\n")

        tool = subprocess.Popen([cli, "batch"], env=folders.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

        def send(name, args):
            tool.stdin.write(f"{name} {json.dumps(args)}\n")
            tool.stdin.flush()
            seen = []
            while True:
                line = tool.stdout.readline()
                if not line:
                    return seen, None
                record = json.loads(line)
                if "line" in record:
                    return seen, record
                seen.append(record)

        _, preview = send("data_preview_attachment", {"id": KEPT_ID, "name": "orders.csv"})
        entry = preview.get("reply", {})
        check(entry.get("kind") == "table" and entry.get("error") is None, f"the kept copy is previewed: {preview}")
        sheet = (entry.get("sheets") or [{}])[0]
        check(sheet.get("rows") == 12_345 and len(sheet.get("sample", [])) == 20,
              f"the preview counts every row and shows 20: {sheet.get('rows')}")
        check([c["kind"] for c in sheet.get("columns", [])] == ["integer", "text", "number", "date"],
              f"kinds guessed: {sheet.get('columns')}")

        events, answer = send("data_import", {"token": entry.get("token"), "name": "", "sheets": []})
        dataset = answer.get("reply") or {}
        check(dataset.get("name") == "orders" and dataset.get("version") == 1, f"the Dataset is answered: {answer}")
        table = (dataset.get("tables") or [{}])[0]
        check(table.get("name") == "orders" and table.get("rows") == 12_345, f"its table: {table.get('name')}")
        progress = [e["payload"] for e in events if e.get("event") == "data-import-progress"]
        token = entry.get("token")
        check(progress == [{"token": token, "rows": 10_000}, {"token": token, "rows": 12_345}],
              f"progress lines before the answer: {progress}")

        _, again = send("data_import", {"token": entry.get("token"), "name": "", "sheets": []})
        check(again.get("error") == "Pick the file again", f"a used token is gone: {again}")
        _, missing = send("data_preview_attachment", {"id": KEPT_ID, "name": "gone.csv"})
        check(missing.get("error") ==
              "That attached file is no longer on this computer; add it from the Knowledge base page",
              f"a missing copy: {missing}")
        tool.stdin.close()
        tool.wait(timeout=60)
        check(tool.returncode == 0, f"batch exits 0: {tool.returncode} {tool.stderr.read()}")

        with sqlite3.connect(os.path.join(folders.data, "data.sqlite")) as db:
            check(db.execute("SELECT COUNT(*), SUM(amount) FROM orders").fetchone() ==
                  (12_345, sum(i * 2.5 for i in range(12_345))), "the rows are in data.sqlite")
            check(db.execute("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'orders'").fetchall()
                  == [("orders__day",)], "the date column's index")
            profile = json.loads(db.execute("SELECT profile FROM x_columns WHERE sql_name = 'city'").fetchone()[0])
            # Equal counts come in the order the database groups them.
            profile["top"].sort()
            check(profile == {"distinct": 3, "filled": 12_345, "top": [["c0", 4115], ["c1", 4115], ["c2", 4115]]},
                  f"the text column's profile: {profile}")
    return summary()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
