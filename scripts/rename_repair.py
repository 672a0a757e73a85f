#!/usr/bin/env python3
"""Undoes what clang-tidy 16's renaming gets wrong, in the files changed since HEAD.

Renaming a variable that a lambda captures implicitly writes the new name over the capture
default (`[&]` becomes `[newName]`), and one that a coroutine uses can land on `co_await`. A
rename only ever replaces an identifier by an identifier, so any replaced token that is not an
identifier (or is a keyword) is put back. Run it after the renames and before clang-format, while
every changed line still pairs with its original. Prints each repair.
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


def main():
    files = subprocess.run(["git", "diff", "--name-only", "HEAD", "--", *sys.argv[1:]], check=True,
                           capture_output=True, text=True).stdout.split()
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
                if fixed != new_lines[j1 + k]:
                    print(f"{path}:{j1 + k + 1}: repaired: {fixed.strip()}")
                    new_lines[j1 + k] = fixed
                    changed = True
        if changed:
            with open(path, "w", encoding="utf-8") as f:
                f.writelines(new_lines)


if __name__ == "__main__":
    main()
