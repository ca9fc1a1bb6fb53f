#!/usr/bin/env python3
"""Lists every test of the compatibility suite whose result differs between our runner and the
peer runner.

  side_compat_diff.py peer-side <compat.side> <out.side>
      writes a copy of the project for the peer: bare CSS locators ("#id", ".class", "[attr]")
      get the "css=" prefix and bare XPath ("//…") the "xpath=" prefix, the forms it knows.
  side_compat_diff.py compare <expected.json> <peer results folder>
      reads the peer's JSON results (its -o folder) and prints one line per differing test.
Our results are the expected outcomes, which the compatibility test holds our runner to.
"""
import glob
import json
import sys


def peer_side(source, target):
    project = json.load(open(source))
    for test in project["tests"]:
        for command in test["commands"]:
            locator = command["target"]
            if locator[:1] in ("#", ".", "["):
                command["target"] = "css=" + locator
            elif locator.startswith("//") or locator.startswith("(//"):
                command["target"] = "xpath=" + locator
    json.dump(project, open(target, "w"), indent=1)


def compare(expected_path, results_folder):
    results = json.load(open(sorted(glob.glob(results_folder + "/*.json"))[-1]))
    peer = {}
    for file in results["testResults"]:
        for test in file["assertionResults"]:
            name = test["title"].removeprefix("Running test ")
            first_line = " | ".join(test.get("failureMessages", [])).split("\n")[0]
            peer[name] = (test["status"] == "passed", first_line[:200])
    expected = json.load(open(expected_path))
    differing = 0
    for name, ours in expected.items():
        if name not in peer:
            print(f"- {name}: the peer did not run it")
            differing += 1
            continue
        passed, message = peer[name]
        if passed != ours["passed"]:
            differing += 1
            word = lambda p: "passes" if p else "fails"
            our_error = ours.get("error", ours.get("error_starts", ""))[:120]
            print(f"- {name}: ours {word(ours['passed'])}{' (' + our_error + ')' if our_error else ''}; "
                  f"peer {word(passed)}{': ' + message if message else ''}")
    print(f"{differing} of {len(expected)} tests differ")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "peer-side":
        peer_side(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "compare":
        compare(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
