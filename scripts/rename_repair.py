#!/usr/bin/env python3
"""Mends what clang-tidy 16's renaming gets wrong, in the files changed since HEAD.

Renaming a variable that a lambda captures implicitly writes the new name over the capture
default (`[&]` becomes `[newName]`), and one that a coroutine uses can land on `co_await`. A
rename only ever replaces an identifier by an identifier, so any replaced token that is not an
identifier (or is a keyword) is put back. Designated initializers (`.max_age = 1`) keep the old
field name; they get the new one wherever the renames show one snake_case name becoming one
lowerCamelCase name (what the field rule does).
Run it after the renames and before clang-format, while every changed line still pairs with its
original. Prints each repair.
"""
import difflib
import re
import subprocess
import sys

TOKEN = re.compile(r"[A-Za-z_][A-Za-z0-9_]*|\S")
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
NOT_RENAMEABLE = {"co_await", "co_return", "co_yield", "this", "return", "auto", "const"}


def renameable(token):
    return IDENTIFIER.fullmatch(token) is not None and token not in NOT_RENAMEABLE


def bad(old_tokens):
    return not all(renameable(t) for t in old_tokens)


def repair_line(old, new):
    old_tokens, new_tokens = TOKEN.findall(old), TOKEN.findall(new)
    matcher = difflib.SequenceMatcher(a=old_tokens, b=new_tokens, autojunk=False)
    damaged = any(tag == "replace" and bad(old_tokens[i1:i2]) for tag, i1, i2, _, _ in matcher.get_opcodes())
    if not damaged:
        return new
    # Rebuild the line from the new text, putting the original token back over each bad replacement.
    spans = [m.span() for m in TOKEN.finditer(new)]
    out, last = [], 0
    for tag, i1, i2, j1, j2 in matcher.get_opcodes():
        if tag == "replace" and bad(old_tokens[i1:i2]):
            start, end = spans[j1][0], spans[j2 - 1][1]
            out.append(new[last:start])
            out.append(" ".join(old_tokens[i1:i2]))
            last = end
    out.append(new[last:])
    return "".join(out)


def renames(old, new, found):
    """Adds the identifier renames between two versions of a line to `found` (old -> set of new)."""
    old_tokens, new_tokens = TOKEN.findall(old), TOKEN.findall(new)
    matcher = difflib.SequenceMatcher(a=old_tokens, b=new_tokens, autojunk=False)
    for tag, i1, i2, j1, j2 in matcher.get_opcodes():
        if tag == "replace" and i2 - i1 == j2 - j1:
            for a, b in zip(old_tokens[i1:i2], new_tokens[j1:j2]):
                # Only a field can be a designator, and fields change name only from snake_case.
                if renameable(a) and renameable(b) and "_" in a.strip("_") and b[0].islower():
                    found.setdefault(a, set()).add(b)


def rename_designators(paths, found):
    unique = {old: next(iter(new)) for old, new in found.items() if len(new) == 1}
    if not unique:
        return
    pattern = re.compile(r"([{,]\s*)\.(" + "|".join(map(re.escape, unique)) + r")\b(?=\s*[={])")
    files = subprocess.run(["git", "ls-files", "--", *paths], check=True, capture_output=True,
                           text=True).stdout.split()
    for path in files:
        if not path.endswith((".cpp", ".h")):
            continue
        with open(path, encoding="utf-8") as f:
            text = f.read()
        fixed = pattern.sub(lambda m: m.group(1) + "." + unique[m.group(2)], text)
        if fixed != text:
            print(f"{path}: designated initializers renamed")
            with open(path, "w", encoding="utf-8") as f:
                f.write(fixed)


def main():
    files = subprocess.run(["git", "diff", "--name-only", "HEAD", "--", *sys.argv[1:]], check=True,
                           capture_output=True, text=True).stdout.split()
    found = {}
    for path in files:
        old_lines = subprocess.run(["git", "show", f"HEAD:{path}"], check=True, capture_output=True,
                                   text=True).stdout.splitlines(keepends=True)
        with open(path, encoding="utf-8") as f:
            new_lines = f.readlines()
        changed = False
        matcher = difflib.SequenceMatcher(a=old_lines, b=new_lines, autojunk=False)
        for tag, i1, i2, j1, j2 in matcher.get_opcodes():
            if tag != "replace" or i2 - i1 != j2 - j1:
                continue
            for k in range(i2 - i1):
                fixed = repair_line(old_lines[i1 + k], new_lines[j1 + k])
                renames(old_lines[i1 + k], fixed, found)
                if fixed != new_lines[j1 + k]:
                    print(f"{path}:{j1 + k + 1}: repaired: {fixed.strip()}")
                    new_lines[j1 + k] = fixed
                    changed = True
        if changed:
            with open(path, "w", encoding="utf-8") as f:
                f.writelines(new_lines)
    rename_designators(sys.argv[1:], found)


if __name__ == "__main__":
    main()
