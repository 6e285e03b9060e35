#!/usr/bin/env python3
"""README.md stays a manual to find things in: its Contents list every section in order, with
links that lead to them; no section runs to 150 lines (split a longer one into subsections);
every link to a file of the repository or to a section resolves; the long Performance and
Design choices texts live in docs/ and the README's sections link them."""

import os
import re
import sys

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
README = os.path.join(SRC, "README.md")
MAX_SECTION_LINES = 150


def slug(title):
    """The anchor a Markdown renderer (GitHub's) gives a heading."""
    return re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-")


def headings(lines):
    """(line index, level, title) of every heading outside code blocks."""
    out, fence = [], False
    for i, line in enumerate(lines):
        if line.startswith("```"):
            fence = not fence
            continue
        m = None if fence else re.match(r"^(#{1,6}) (.*)$", line)
        if m:
            out.append((i, len(m.group(1)), m.group(2)))
    return out


def main():
    lines = open(README, encoding="utf-8").read().split("\n")
    heads = headings(lines)
    failures, checks = [], 0

    def check(ok, what):
        nonlocal checks
        checks += 1
        print(("ok: " if ok else "FAIL: ") + what)
        if not ok:
            failures.append(what)

    # The Contents: every ## and ### heading after it, in order, each with its anchor.
    start = next(i for i, level, title in heads if level == 2 and title == "Contents")
    listed = []
    for line in lines[start + 1:]:
        if line.startswith("#"):
            break
        m = re.match(r"^( *)- \[(.*)\]\(#(.*)\)$", line)
        if m:
            listed.append((2 if m.group(1) == "" else 3, m.group(2), m.group(3)))
    wanted = [(level, title, slug(title)) for i, level, title in heads
              if level in (2, 3) and i > start]
    check(listed == wanted, "the Contents list every section and subsection in order")
    for entry in wanted:
        if entry not in listed:
            print("  not in the Contents as it should be: %s" % (entry,))

    # No section (a heading to the next one) runs to MAX_SECTION_LINES lines.
    bounds = [i for i, _, _ in heads] + [len(lines)]
    for (i, level, title), end in zip(heads, bounds[1:]):
        check(end - i < MAX_SECTION_LINES,
              "section \"%s\" has %d lines, fewer than %d" % (title, end - i, MAX_SECTION_LINES))

    # Links: files of the repository exist, anchors name a heading.
    anchors = {slug(title) for _, _, title in heads}
    text = "\n".join(lines)
    for target in sorted(set(re.findall(r"\]\(([^)\s]+)\)", text))):
        if re.match(r"^[a-z]+:", target):
            continue
        if target.startswith("#"):
            check(target[1:] in anchors, "the link %s names a section" % target)
        else:
            path = target.split("#")[0]
            check(os.path.exists(os.path.join(SRC, path)), "the link %s names a file" % target)

    # The long texts and their summaries.
    def section(title):
        i = next(i for i, level, t in heads if level == 2 and t == title)
        end = next((j for j, level, _ in heads if j > i and level <= 2), len(lines))
        return "\n".join(lines[i:end])

    for title, doc in (("Performance", "docs/performance.md"),
                       ("Design choices", "docs/design-choices.md")):
        check(os.path.isfile(os.path.join(SRC, doc)), "%s exists" % doc)
        check("](%s)" % doc in section(title), "the README's %s links %s" % (title, doc))

    print("readme: %d passed, %d failed" % (checks - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
