"""Counts the results of every test program (GoogleTest JSON, node's test runner in
TAP form) and prints the closing line "N passed, N failed". Each test layer leaves its
results in a folder of its own, named after the layer. Exits 1 on any failure."""
import json
import os
import sys


def count_gtest(doc):
    passed = failed = skipped = 0
    for suite in doc.get("testsuites", []):
        for case in suite.get("testsuite", []):
            if case.get("failures"):
                failed += 1
            elif case.get("result") == "SKIPPED":
                skipped += 1
            else:
                passed += 1
    return passed, failed, skipped


def count_tap(text):
    passed = failed = skipped = 0
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("# pass "):
            passed += int(line.split()[2])
        elif line.startswith("# fail "):
            failed += int(line.split()[2])
        elif line.startswith("# skipped "):
            skipped += int(line.split()[2])
    return passed, failed, skipped


def count_folder(folder):
    """The passed, failed and skipped tests of the result files in one folder."""
    passed = failed = skipped = 0
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if name.endswith(".json"):
            try:
                with open(path, encoding="utf-8") as f:
                    doc = json.load(f)
            except (OSError, ValueError):
                doc = {"missing": name}
            if "missing" in doc:
                print(f"!! {doc['missing']} ended without results (crashed or timed out)")
                failed += 1
                continue
            p, fl, s = count_gtest(doc)
        elif name.endswith(".tap"):
            # The runner's own output is in there too; a stray byte must not cost the summary.
            with open(path, encoding="utf-8", errors="replace") as f:
                p, fl, s = count_tap(f.read())
        else:
            continue
        passed, failed, skipped = passed + p, failed + fl, skipped + s
    return passed, failed, skipped


def main():
    folder, failed_steps = sys.argv[1], sys.argv[2:]
    passed = failed = skipped = 0
    for layer in sorted(os.listdir(folder)):
        path = os.path.join(folder, layer)
        if not os.path.isdir(path):
            continue
        p, fl, s = count_folder(path)
        # A layer that ran nothing has shown nothing, though it may end well: its programs
        # were missing (a glob that matched none), or every test was skipped.
        if p + fl == 0:
            print(f"!! {layer}: no test ran")
            if layer not in failed_steps:
                failed_steps.append(layer)
        passed, failed, skipped = passed + p, failed + fl, skipped + s
    for step in failed_steps:
        print(f"!! step failed: {step}")
    if failed_steps and failed == 0:
        failed = len(failed_steps)
    # A run in which no test ran (a layer that never started) has not shown anything.
    if passed == 0 and failed == 0:
        print("!! no test ran")
        failed = 1
    line = f"{passed} passed, {failed} failed"
    if skipped:
        line += f", {skipped} skipped"
    print(line)
    sys.exit(1 if failed or failed_steps else 0)


main()
