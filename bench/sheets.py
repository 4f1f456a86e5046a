#!/usr/bin/python3
"""The spreadsheet reader beside the tools anyone can install, in one run.

    sheets.py SHEETS_PROBE PEAK_RSS MAKE_XLSX WORK_DIR

- a 200 MB CSV (1,000,000 rows of 10 fields: names, amounts, dates, quoted text with commas) through
  read_spreadsheet, beside Python's csv.reader keeping every row: the time ratio (target: at most 0.2)
  and peak RSS over the file size (target: at most 2.5);
- a 1,000,000 by 10 xlsx written by libxlsxwriter, beside `unzip -p FILE` run twice (the size check
  inflates everything once before the reader does): the time ratio (target: at most 3) and peak RSS
  (target: under 512 MiB);
- check_zip_size on an archive of 33 separate 64 MiB entries, beside `unzip -p FILE`: the time ratio
  (target: at most 1.2) and peak RSS above the probe's idle RSS (target: under 32 MiB).

Times are the best of three runs. The inputs are made once in WORK_DIR.
"""
import os
import random
import subprocess
import sys
import zipfile

RUNS = 3
PEAK_RSS = None
MIB = 1024 * 1024


def run(argv):
    out = subprocess.run([PEAK_RSS, *argv], capture_output=True, text=True, check=True).stdout.split()
    if out[2] != "0":
        sys.exit(f"{argv} failed: exit {out[2]}")
    return float(out[0]), int(out[1])


def best(argv):
    results = [run(argv) for _ in range(RUNS)]
    return min(r[0] for r in results), max(r[1] for r in results)


def make_csv(path):
    rng = random.Random(3)
    names = ["Ada Lovelace", "Grace Hopper", "Alan Turing", "Edsger Dijkstra", "Barbara Liskov"]
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write("name,amount,date,note,a,b,c,d,e,f\n")
        for i in range(1_000_000):
            f.write(f'{rng.choice(names):<20},{rng.random() * 1e6:>20.2f},2024-{1 + i % 12:02}-{1 + i % 28:02}'
                    f'          ,"note {i % 997:>6}, with, commas",{"x" * 19},{"y" * 19},{"z" * 19},'
                    f'{i:>20},{"é" * 9}q,{"w" * 19}\n')


def make_entries_zip(path):
    chunk = b"\0" * MIB
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, allowZip64=True) as z:
        for i in range(33):
            info = zipfile.ZipInfo(f"part{i:02}.bin", date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            with z.open(info, "w", force_zip64=True) as f:
                for _ in range(64):
                    f.write(chunk)


def main():
    global PEAK_RSS
    probe, PEAK_RSS, make_xlsx, work = sys.argv[1:5]
    os.makedirs(work, exist_ok=True)
    csv_path = os.path.join(work, "big.csv")
    xlsx_path = os.path.join(work, "big.xlsx")
    entries_path = os.path.join(work, "entries.zip")
    if not os.path.exists(csv_path):
        make_csv(csv_path)
    if not os.path.exists(xlsx_path):
        subprocess.run([make_xlsx, "big", xlsx_path, "1000000"], check=True)
    if not os.path.exists(entries_path):
        make_entries_zip(entries_path)
    python_csv = ["/usr/bin/python3", "-c",
                  "import csv,sys\nrows=list(csv.reader(open(sys.argv[1],encoding='utf-8',newline='')))",
                  csv_path]

    size = os.path.getsize(csv_path)
    ours, our_rss = best([probe, "read", csv_path])
    theirs, _ = best(python_csv)
    print(f"csv {size / 1e6:.0f} MB: read_spreadsheet {ours:.2f} s, python csv.reader {theirs:.2f} s, "
          f"ratio {ours / theirs:.3f} (target <= 0.2); peak RSS {our_rss / size:.2f}x the file (target <= 2.5)")

    ours, our_rss = best([probe, "read", xlsx_path])
    unzip, _ = best(["unzip", "-p", xlsx_path])
    print(f"xlsx 1,000,000 x 10: read_spreadsheet {ours:.2f} s, unzip -p twice {2 * unzip:.2f} s, "
          f"ratio {ours / (2 * unzip):.2f} (target <= 3); peak RSS {our_rss / MIB:.0f} MiB (target < 512)")

    idle_time, idle_rss = best([probe, "zip-check", os.path.join(work, "missing.zip")])
    ours, our_rss = best([probe, "zip-check", entries_path])
    unzip, _ = best(["unzip", "-p", entries_path])
    print(f"check_zip_size 33 x 64 MiB: {ours:.2f} s, unzip -p {unzip:.2f} s, ratio {ours / unzip:.2f} "
          f"(target <= 1.2); peak RSS {(our_rss - idle_rss) / MIB:.1f} MiB above idle (target < 32)")


if __name__ == "__main__":
    main()
