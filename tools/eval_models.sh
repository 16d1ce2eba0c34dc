#!/usr/bin/env bash
# Evaluates the models in data/models/ on files training never saw: every
# benign file of this machine that is not in the training list (held-out
# files, system files beyond the training sample, the evaluation-only
# packages of tools/model-eval-packages.txt, which it installs), the npm
# packages of tools/model-eval-npm.txt, and stand-ins and benign builds of
# generator seeds training never used.
#
#   tools/eval_models.sh [BUILD_DIR] [WORK_DIR]
#
# WORK_DIR (default /tmp/kav-model-corpus) must hold the train.list of
# tools/make_models.sh. Writes WORK_DIR/eval.list, eval.feat and
# eval-report.txt (figures per model and kind at 0.55 and 0.8, then every
# benign file at or above 0.55 and every stand-in missed).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build}
work=${2:-/tmp/kav-model-corpus}
jobs=${JOBS:-2}

bash "$src/tools/install_package_list.sh" "$src/tools/model-eval-packages.txt"
bash "$src/tools/fetch_npm_corpus.sh" "$src/tools/model-eval-npm.txt" "$work/npm-eval"
cmake --build "$build" -j"$jobs" --target model-trainer
trainer=$build/tools/model-trainer

for seed in 1015 2015; do
  [[ -d "$work/fresh-$seed" ]] || python3 "$src/tools/make_standins.py" "$work/fresh-$seed" --seed $seed \
    --pe-bases 10 --elf-bases 15 --pdfs 150 --variants 3 --jobs "$jobs"
done
python3 "$src/tools/corpus_lists.py" eval "$work" --train-list "$work/train.list" \
  --generated "$work/fresh-1015" --generated "$work/fresh-2015" --extra-benign "$work/npm-eval" | tee "$work/eval-corpus.txt"
"$trainer" extract --list "$work/eval.list" --out "$work/eval.feat" --cache "$work/features.cache" | tee -a "$work/eval-corpus.txt"
"$trainer" eval-set --models "$src/data/models" --features "$work/eval.feat" --threshold 0.55 --threshold 0.8 --show \
  | tee "$work/eval-report.txt"
