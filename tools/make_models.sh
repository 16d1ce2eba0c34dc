#!/usr/bin/env bash
# Builds the shipped detection models under data/models/ from a corpus made
# on this machine: benign files of the installed packages and of unpacked npm
# packages of prebuilt programs, and generated harmless stand-ins for the
# malicious class (tools/make_standins.py), both classes built the same way.
#
#   tools/make_models.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR (default build) must be configured; model-trainer and the program
# are built there. WORK_DIR (default /tmp/kav-model-corpus) receives the
# corpus, the file lists, the feature files (WORK_DIR/features.cache keeps the
# vectors of unchanged files between runs), the leak audit (audit.txt) and
# the held-out figures (eval.txt). Set SKIP_INSTALL=1 to use the packages
# already present. The models are evaluated on files training never saw by
# tools/eval_models.sh.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build}
work=${2:-/tmp/kav-model-corpus}
models=$src/data/models
jobs=${JOBS:-2}

bash "$src/tools/install_package_list.sh" "$src/tools/model-corpus-packages.txt"
mkdir -p "$work"
bash "$src/tools/fetch_npm_corpus.sh" "$src/tools/model-corpus-npm.txt" "$work/npm-train"

cmake --build "$build" -j"$jobs" --target model-trainer keltharon-antivirus
trainer=$build/tools/model-trainer

rm -rf "$work/generated"
python3 "$src/tools/make_standins.py" "$work/generated" --seed 15 --jobs "$jobs"
python3 "$src/tools/corpus_lists.py" train "$work/generated" "$work" --extra-benign "$work/npm-train" \
  --eval-packages "$src/tools/model-eval-packages.txt" --corpus-packages "$src/tools/model-corpus-packages.txt" \
  | tee "$work/corpus.txt"

# The held-out benign files the shipped-models test re-checks: only files of
# packages every machine of the project has, that is the packages of
# tools/debian-packages.txt with everything they depend on, and the base
# system (priority required, important, standard), so a test machine can check them all.
python3 - "$work/holdout.list" "$src/tools/debian-packages.txt" "$work" <<'PY' > "$src/tools/model-holdout-benign.list"
import subprocess, sys
held, needed_list, work = sys.argv[1:4]
needed = [l.strip() for l in open(needed_list) if l.strip() and not l.startswith("#")]
r = subprocess.run(["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests", "--no-conflicts",
                    "--no-breaks", "--no-replaces", "--no-enhances"] + needed, capture_output=True, text=True)
closure = set(needed)
for line in r.stdout.splitlines():
    w = line.strip().split()
    if w and not line.startswith(" "):
        closure.add(w[0].split(":")[0])
    elif len(w) == 2 and w[0].endswith("Depends:"):
        closure.add(w[1].strip("<>").split(":")[0])
r = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${Priority}\n"], capture_output=True, text=True)
closure.update(p for p, prio in (l.split() for l in r.stdout.splitlines() if len(l.split()) == 2)
               if prio in ("required", "important", "standard"))
paths = sorted(l[2:].rstrip("\n") for l in open(held) if l.startswith("0 /usr/"))
# dpkg knows files of the merged /usr under their old names (/bin, /sbin, /lib).
def dpkg_name(p):
    for new, old in (("/usr/bin/", "/bin/"), ("/usr/sbin/", "/sbin/"), ("/usr/lib/", "/lib/")):
        if p.startswith(new):
            return [p, old + p[len(new):]]
    return [p]
owner = {}
names = [n for p in paths for n in dpkg_name(p)]
for i in range(0, len(names), 200):
    r = subprocess.run(["dpkg", "-S"] + names[i:i + 200], capture_output=True, text=True)
    for line in r.stdout.splitlines():
        pkgs, _, path = line.partition(": ")
        owner[path] = [p.strip().split(":")[0] for p in pkgs.split(",")]
print("# Benign files of this machine's packages that the shipped models never saw in training")
print("# (written by tools/make_models.sh; read by tests/tools/shipped_models_test.cpp).")
for p in paths:
    if any(o in closure for n in dpkg_name(p) for o in owner.get(n, [])):
        print(p)
PY

"$trainer" extract --list "$work/train.list" --out "$work/train.feat" --cache "$work/features.cache" | tee -a "$work/corpus.txt"
"$trainer" extract --list "$work/holdout.list" --out "$work/holdout.feat" --cache "$work/features.cache" | tee -a "$work/corpus.txt"

# One model per file kind, and a general one over every kind (it serves the
# kinds without a model of their own: .NET assemblies and Android packages).
# Each is trained only after its leak audit passed (audit.txt).
declare -A kinds=([win32]=Win32 [win64]=Win64 [elf]=ELF [pdf]=PDF [general]=all)
# The weight of the malicious class, per model: the largest of 0.3, 0.15, 0.1
# at which no held-out benign file reaches the suspicious threshold 0.55
# (chosen on the held-out part, never on the evaluation set).
declare -A weights=([win32]=0.3 [win64]=0.3 [elf]=0.3 [pdf]=0.15 [general]=0.3)
mkdir -p "$models"
rm -f "$models"/*.avm "$models"/*.txt "$models"/*.model
: > "$work/audit.txt"
for stem in elf general pdf win32 win64; do
  "$trainer" train --features "$work/train.feat" --kind "${kinds[$stem]}" --name "$stem" \
    --rules "$src/tools/model-feature-rules.txt" --scale-pos-weight "${weights[$stem]}" ${TRAIN_ARGS:-} \
    --avm "$models/$stem.avm" --text "$work/$stem.txt" | tee -a "$work/audit.txt"
done

# The shipped set as a scan uses it, on the held-out files of the training corpus.
"$trainer" eval-set --models "$models" --features "$work/holdout.feat" --threshold 0.55 --threshold 0.8 --show \
  | tee "$work/eval.txt"
ls -l "$models"
