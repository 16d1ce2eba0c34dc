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

install_packages() {
  [[ -n "${SKIP_INSTALL:-}" || $(id -u) -ne 0 ]] && return 0
  local missing=() p
  while read -r p; do
    [[ -z "$p" || "$p" == \#* ]] && continue
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done < "$1"
  if ((${#missing[@]})); then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

install_packages "$src/tools/model-corpus-packages.txt"
mkdir -p "$work"
bash "$src/tools/fetch_npm_corpus.sh" "$src/tools/model-corpus-npm.txt" "$work/npm-train"

cmake --build "$build" -j"$jobs" --target model-trainer keltharon-antivirus
trainer=$build/tools/model-trainer

rm -rf "$work/generated"
python3 "$src/tools/make_standins.py" "$work/generated" --seed 15 --jobs "$jobs"
python3 "$src/tools/corpus_lists.py" train "$work/generated" "$work" --extra-benign "$work/npm-train" \
  --eval-packages "$src/tools/model-eval-packages.txt" --corpus-packages "$src/tools/model-corpus-packages.txt" \
  | tee "$work/corpus.txt"

# The held-out benign files the shipped-models test re-checks: files of the
# packages every machine of the project has (the base system and
# tools/debian-packages.txt with their dependencies), not of the corpus-only
# or evaluation-only packages, which a test machine does not install.
python3 - "$work/holdout.list" "$src/tools/model-corpus-packages.txt" "$src/tools/model-eval-packages.txt" "$work" <<'PY' > "$src/tools/model-holdout-benign.list"
import os, subprocess, sys
held, corpus_pk, eval_pk, work = sys.argv[1:5]
names = [l.strip() for f in (corpus_pk, eval_pk) for l in open(f) if l.strip() and not l.startswith("#")]
needed = set(l.strip() for l in open(os.path.join(os.path.dirname(corpus_pk), "debian-packages.txt"))
             if l.strip() and not l.startswith("#"))
owned = set()
for n in names:
    if n in needed:
        continue
    r = subprocess.run(["dpkg", "-L", n], capture_output=True, text=True)
    owned.update(l for l in r.stdout.splitlines() if l.startswith("/"))
print("# Benign files of this machine's packages that the shipped models never saw in training")
print("# (written by tools/make_models.sh; read by tests/tools/shipped_models_test.cpp).")
paths = sorted(l[2:].rstrip("\n") for l in open(held) if l.startswith("0 /usr/"))
for p in paths:
    if p not in owned and not p.startswith(work):
        print(p)
PY

"$trainer" extract --list "$work/train.list" --out "$work/train.feat" --cache "$work/features.cache" | tee -a "$work/corpus.txt"
"$trainer" extract --list "$work/holdout.list" --out "$work/holdout.feat" --cache "$work/features.cache" | tee -a "$work/corpus.txt"

# One model per file kind, and a general one over every kind (it serves the
# kinds without a model of their own: .NET assemblies and Android packages).
# Each is trained only after its leak audit passed (audit.txt).
declare -A kinds=([win32]=Win32 [win64]=Win64 [elf]=ELF [pdf]=PDF [general]=all)
mkdir -p "$models"
rm -f "$models"/*.avm "$models"/*.txt "$models"/*.model
: > "$work/audit.txt"
for stem in elf general pdf win32 win64; do
  "$trainer" train --features "$work/train.feat" --kind "${kinds[$stem]}" --name "$stem" \
    --rules "$src/tools/model-feature-rules.txt" ${TRAIN_ARGS:-} \
    --avm "$models/$stem.avm" --text "$work/$stem.txt" | tee -a "$work/audit.txt"
done

# The shipped set as a scan uses it, on the held-out files of the training corpus.
"$trainer" eval-set --models "$models" --features "$work/holdout.feat" --threshold 0.55 --threshold 0.8 --show \
  | tee "$work/eval.txt"
ls -l "$models"
