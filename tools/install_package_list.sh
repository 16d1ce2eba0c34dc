#!/usr/bin/env bash
# Installs the Debian packages named in LIST (one per line, "#" comments) that
# are not installed yet. Does nothing when SKIP_INSTALL is set or when not
# run as root.
#
#   tools/install_package_list.sh LIST
set -euo pipefail
[[ -n "${SKIP_INSTALL:-}" || $(id -u) -ne 0 ]] && exit 0
missing=()
while read -r p; do
  [[ -z "$p" || "$p" == \#* ]] && continue
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done < "$1"
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
