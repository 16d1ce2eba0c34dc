#!/usr/bin/env python3
"""Builds the file lists of the model corpus and of its evaluation.

Usage:
  corpus_lists.py train GENERATED_DIR OUT_DIR [--extra-benign DIR]... [--eval-packages FILE]
                  [--corpus-packages FILE] [--holdout-percent N] [--max-elf N] [--seed N]
  corpus_lists.py eval OUT_DIR --train-list FILE [--generated DIR]... [--extra-benign DIR]...

Benign files are this machine's own: every ELF program, library, module and
debug file, every PE image (the emulator's Windows libraries, the .NET
runtime's assemblies, the installer builder's stubs, the cross-compiler's
runtime libraries, EFI loaders, Python's launcher stubs) and every PDF
document under the package-managed folders, up to the scanner's 512 MiB
content limit; the trees given with --extra-benign (the unpacked npm packages
of prebuilt Windows and Linux programs); and the generated benign builds.
Malicious files are only the generated stand-ins.

train: identical contents are kept once. Files of the packages named in
--eval-packages are left out entirely (they are for the evaluation only). Of
the remaining system ELF files a random sample of --max-elf is used, plus
every one over 16 MiB, so that large libraries are represented, and every
one of the packages named in --corpus-packages (installed for their static,
Go- and Rust-built programs). Files are
split by group: a generated build's variants share one group, every other file
is a group of its own (by content digest); a group is held out when a keyed
digest of its name falls in the held-out share, so the split is stable.
Writes OUT_DIR/train.list and OUT_DIR/holdout.list.

eval: every benign file found as above whose content is not in the training
list (held-out files, the system files beyond the sample, the evaluation-only
packages), plus the files of the --generated trees (stand-ins and benign builds
of a seed training never used) and of the --extra-benign trees. Writes
OUT_DIR/eval.list.

Lists hold "<label> <path>" lines; the counts per source are printed.
"""
import argparse
import hashlib
import os
import random
import subprocess
import sys

SYSTEM_ROOTS = ["/usr", "/root/.pyenv/versions"]
MAX_SIZE = 512 * 1024 * 1024
LARGE = 16 * 1024 * 1024


def walk(root):
    for dirpath, dirnames, filenames in os.walk(root, followlinks=False):
        for n in filenames:
            p = os.path.join(dirpath, n)
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            yield p


def head(path, n=1024):
    try:
        with open(path, "rb") as f:
            return f.read(n)
    except OSError:
        return b""


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def kind_of(b):
    if b[:2] == b"MZ":
        return "pe"
    if b[:4] == b"\x7fELF":
        return "elf"
    if b"%PDF-" in b[:1024]:
        return "pdf"
    return None


def benign_files(roots, skip=frozenset()):
    """(kind, path, size) of every ELF, PE and PDF file under the roots."""
    out = []
    seen = set()
    for r in roots:
        if not os.path.isdir(r):
            continue
        for p in walk(r):
            if p in seen or p in skip:
                continue
            seen.add(p)
            try:
                size = os.path.getsize(p)
            except OSError:
                continue
            if size < 64 or size > MAX_SIZE:
                continue
            k = kind_of(head(p))
            if k:
                out.append((k, p, size))
    out.sort(key=lambda t: t[1])
    return out


def package_files(list_file):
    """The files installed by the packages named in `list_file`."""
    files = set()
    if not list_file:
        return files
    with open(list_file) as f:
        names = [l.strip() for l in f if l.strip() and not l.startswith("#")]
    for n in names:
        r = subprocess.run(["dpkg", "-L", n], capture_output=True, text=True)
        if r.returncode == 0:
            files.update(os.path.realpath(l) for l in r.stdout.splitlines() if l.startswith("/"))
            files.update(l for l in r.stdout.splitlines() if l.startswith("/"))
    return files


def generated_entries(base_dir):
    entries = []  # (label, source, group, path)
    for label, cls in ((0, "benign"), (1, "malicious")):
        base = os.path.join(base_dir, cls)
        if not os.path.isdir(base):
            continue
        for kind in sorted(os.listdir(base)):
            for group in sorted(os.listdir(os.path.join(base, kind))):
                gdir = os.path.join(base, kind, group)
                for n in sorted(os.listdir(gdir)):
                    entries.append((label, f"generated {kind}", f"gen:{cls}/{kind}/{group}", os.path.join(gdir, n)))
    return entries


def print_counts(counts, columns):
    print(f"{'source':28} {'label':9} " + " ".join(f"{c:>8}" for c in columns))
    for source in sorted({k for k, _, _ in counts}):
        for label in (0, 1):
            row = [counts.get((source, label, c), 0) for c in columns]
            if any(row):
                print(f"{source:28} {'malicious' if label else 'benign':9} " + " ".join(f"{v:8d}" for v in row))


def write_list(path, lines):
    with open(path, "w") as f:
        f.write("\n".join(lines) + ("\n" if lines else ""))


def cmd_train(a):
    rng = random.Random(a.seed)
    entries = generated_entries(a.generated)
    found = benign_files(SYSTEM_ROOTS)
    # Listed after the walk, so a package unpacked meanwhile is still left out.
    excluded = package_files(a.eval_packages)
    system = [t for t in found if t[1] not in excluded and os.path.realpath(t[1]) not in excluded]
    elf = [t for t in system if t[0] == "elf"]
    # The corpus packages were installed for their kinds of programs (static,
    # Go, Rust, large): all of their files are used.
    wanted = package_files(a.corpus_packages)
    large = [t for t in elf if t[2] > LARGE or t[1] in wanted or os.path.realpath(t[1]) in wanted]
    small = [t for t in elf if t not in large]
    rng.shuffle(small)
    keep = set(p for _, p, _ in large + small[:a.max_elf])
    for k, p, _ in system:
        if k != "elf" or p in keep:
            # ELF files of the corpus packages are always trained on: they are
            # there to teach the models what such programs look like.
            forced = k == "elf" and (p in wanted or os.path.realpath(p) in wanted)
            entries.append((0, f"system {k}", "train" if forced else None, p))
    for root in a.extra_benign:
        for k, p, _ in benign_files([root]):
            entries.append((0, f"npm {k}", None, p))

    seen = set()
    train, held = [], []
    counts = {}
    for label, source, group, path in entries:
        try:
            d = digest(path)
        except OSError:
            continue
        if d in seen:
            continue
        seen.add(d)
        g = group or "sys:" + d
        share = int(hashlib.sha256(("split15:" + g).encode()).hexdigest()[:8], 16) % 100
        side = "holdout" if share < a.holdout_percent and group != "train" else "train"
        (held if side == "holdout" else train).append(f"{label} {path}")
        counts[(source, label, side)] = counts.get((source, label, side), 0) + 1
    os.makedirs(a.out, exist_ok=True)
    write_list(os.path.join(a.out, "train.list"), train)
    write_list(os.path.join(a.out, "holdout.list"), held)
    print_counts(counts, ["train", "holdout"])
    return 0


def cmd_eval(a):
    trained = set()
    with open(a.train_list) as f:
        for line in f:
            line = line.rstrip("\n")
            if len(line) > 2 and line[0] in "01":
                try:
                    trained.add(digest(line[2:]))
                except OSError:
                    pass
    entries = []
    for g in a.generated:
        entries += [(label, "fresh-seed " + src.split()[1], path) for label, src, _, path in generated_entries(g)]
    for root in a.extra_benign:
        entries += [(0, f"npm {k}", p) for k, p, _ in benign_files([root])]
    entries += [(0, f"system {k}", p) for k, p, _ in benign_files(SYSTEM_ROOTS)]
    seen = set()
    lines, counts = [], {}
    for label, source, path in entries:
        try:
            d = digest(path)
        except OSError:
            continue
        if d in seen or d in trained:
            continue
        seen.add(d)
        lines.append(f"{label} {path}")
        counts[(source, label, "eval")] = counts.get((source, label, "eval"), 0) + 1
    os.makedirs(a.out, exist_ok=True)
    write_list(os.path.join(a.out, "eval.list"), lines)
    print_counts(counts, ["eval"])
    return 0


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    t = sub.add_parser("train")
    t.add_argument("generated")
    t.add_argument("out")
    t.add_argument("--extra-benign", action="append", default=[])
    t.add_argument("--eval-packages")
    t.add_argument("--corpus-packages")
    t.add_argument("--holdout-percent", type=int, default=30)
    t.add_argument("--max-elf", type=int, default=3000)
    t.add_argument("--seed", type=int, default=15)
    e = sub.add_parser("eval")
    e.add_argument("out")
    e.add_argument("--train-list", required=True)
    e.add_argument("--generated", action="append", default=[])
    e.add_argument("--extra-benign", action="append", default=[])
    a = ap.parse_args()
    return cmd_train(a) if a.cmd == "train" else cmd_eval(a)


if __name__ == "__main__":
    sys.exit(main())
