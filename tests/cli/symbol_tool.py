#!/usr/bin/python3
"""velmoran-cli as a new user would try the symbol commands from a shell, on fresh data folders.

    symbol_tool.py VELMORAN_CLI

A folder opened with --dialog-answer answers project_find_symbol with FoundSymbols (the exact match
first), project_map with its languages and files, project_syntax lists a broken text's problems, and an
unknown project id gets the loader's sentence. Prints "N passed, N failed".
"""
import json
import os
import sys
import tempfile

from fresh import fresh_env, runner
from tally import check, summary

NOT_LISTED = "This project isn't in the list any more."


def main(cli):
    with tempfile.TemporaryDirectory(dir="/tmp") as root:
        root = os.path.realpath(root)
        env = fresh_env(root)
        run = runner(cli, env)

        project = os.path.join(root, "work", "tool")
        for rel, text in (("src/parser.ts", "export function parseFile(p: string) {}\nexport class ParseError {}\n"),
                          ("src/z.py", "def parse(text):\n    return text\n"),
                          ("build/out.js", "function parse() {}\n")):
            os.makedirs(os.path.dirname(os.path.join(project, rel)), exist_ok=True)
            with open(os.path.join(project, rel), "w") as f:
                f.write(text)
        code, out, err = run("--dialog-answer", project, "invoke", "project_pick", "{}")
        check(code == 0, "project_pick exits 0: %d %s" % (code, err))
        pid = json.loads(out).get("id") if code == 0 else ""

        code, out, err = run("invoke", "project_find_symbol", json.dumps({"id": pid, "name": "parse"}))
        check(code == 0, "project_find_symbol exits 0: %s" % err)
        found = json.loads(out) if code == 0 else {}
        check(list(found) == ["symbols", "partial"], "FoundSymbols keys in order: %r" % out)
        symbols = found.get("symbols", [])
        check([(s["name"], s["path"]) for s in symbols] ==
              [("parse", "src/z.py"), ("parseFile", "src/parser.ts"), ("ParseError", "src/parser.ts")],
              "exact match first, build/ not walked: %r" % out)
        check(all(list(s) == ["name", "kind", "path", "line"] for s in symbols), "Symbol keys in order: %r" % out)
        check(found.get("partial") is False, "not partial: %r" % out)

        code, out, err = run("invoke", "project_map", json.dumps({"id": pid}))
        check(code == 0, "project_map exits 0: %s" % err)
        check(out.strip() == json.dumps({"languages": [["py", 1], ["ts", 1]],
                                         "files": [{"path": "src/parser.ts", "names": ["parseFile", "ParseError"],
                                                    "more": 0},
                                                   {"path": "src/z.py", "names": ["parse"], "more": 0}],
                                         "partial": False}, separators=(",", ":")), "ProjectMap: %r" % out)

        code, out, err = run("invoke", "project_syntax",
                             json.dumps({"path": "broken.js", "text": "function f( {\n  return 1\n"}))
        check(code == 0, "project_syntax exits 0: %s" % err)
        problems = json.loads(out) if code == 0 else []
        check(len(problems) >= 1 and all(list(p) == ["line", "message"] for p in problems),
              "problems with line then message: %r" % out)
        check([p["line"] for p in problems] == sorted(p["line"] for p in problems), "in line order: %r" % out)
        code, out, err = run("invoke", "project_syntax", json.dumps({"path": "ok.py", "text": "x = 1\n"}))
        check(code == 0 and out.strip() == "[]", "a sound text has no problems: %r %s" % (out, err))

        for command, payload in (("project_find_symbol", {"id": "no-such-project", "name": "parse"}),
                                 ("project_map", {"id": "no-such-project"})):
            code, out, err = run("invoke", command, json.dumps(payload))
            check(code != 0 and NOT_LISTED in err, "%s of an unknown id: %d %r %r" % (command, code, out, err))
        code, out, err = run("invoke", "project_find_symbol", json.dumps({"id": pid, "name": "   "}))
        check(code != 0 and "Give the name to look for." in err, "a blank name: %d %r" % (code, err))
    return summary()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
