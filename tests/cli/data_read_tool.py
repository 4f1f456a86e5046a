#!/usr/bin/python3
"""velmoran-cli batch on a fresh data folder: a CSV and a Word document added to the Knowledge base as
the frontend adds them, then data_search and data_query answering hits and rows, and a query of the
store's own tables refused.

    data_read_tool.py VELMORAN_CLI IMPORT_FIXTURES

Prints "N passed, N failed" and exits non-zero when a check failed.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

from local_tool import Folders
from tally import check, summary

KEPT_ID = "00112233445566778899aabb"


def main(cli, fixtures):
    with tempfile.TemporaryDirectory() as root:
        folders = Folders(root)
        kept = os.path.join(folders.data, "attachments", KEPT_ID)
        os.makedirs(kept)
        with open(os.path.join(kept, "orders.csv"), "w") as f:
            f.write("city,amount\nLeeds,3\nYork,4.5\nLeeds,2\n")
        shutil.copy(os.path.join(fixtures, "report.docx"), os.path.join(kept, "report.docx"))

        tool = subprocess.Popen([cli, "batch"], env=folders.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

        def send(name, args):
            tool.stdin.write(f"{name} {json.dumps(args)}\n")
            tool.stdin.flush()
            while True:
                line = tool.stdout.readline()
                if not line:
                    return {}
                record = json.loads(line)
                if "line" in record:
                    return record

        datasets = []
        for name in ("orders.csv", "report.docx"):
            preview = send("data_preview_attachment", {"id": KEPT_ID, "name": name}).get("reply", {})
            answer = send("data_import", {"token": preview.get("token"), "name": "", "sheets": []})
            check(answer.get("reply", {}).get("id") is not None, f"{name} is imported: {answer}")
            datasets.append(answer.get("reply", {}).get("id"))

        hits = send("data_search", {"terms": ["prices", "quarterly"], "datasetIds": datasets, "limit": 5})
        found = hits.get("reply") or [{}]
        check(len(found) == 1 and found[0].get("document") == "report.docx"
              and "prices went up" in found[0].get("text", "") and "before" not in found[0],
              f"the document's passage is found: {hits}")

        rows = send("data_query", {"sql": "select city, sum(amount) from orders group by city order by city",
                                   "datasetIds": datasets})
        reply = rows.get("reply", {})
        check(reply.get("columns") == ["city", "sum(amount)"] and reply.get("rows") == [["Leeds", 5.0], ["York", 4.5]]
              and reply.get("truncated") is False, f"the table's rows: {rows}")

        refused = send("data_query", {"sql": "select count(*) from x_datasets", "datasetIds": datasets})
        check((refused.get("error") or "").startswith("Only SELECT queries on these tables are allowed: orders"),
              f"the store's own tables are refused: {refused}")
        tool.stdin.close()
        tool.wait(timeout=60)
        check(tool.returncode == 0, f"batch exits 0: {tool.returncode} {tool.stderr.read()}")
    return summary()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
