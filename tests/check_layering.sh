#!/usr/bin/env bash
# Fails when a layer includes a header of a layer above it.
set -u
root=${1:?project root}
cd "$root" || exit 2
# layer folder, then the folders it must not include from
rules=(
  "base:ipc/ framework/ nss/"
  "ipc/transport:ipc/sessions/ ipc/protocols/ framework/ nss/"
  "ipc/sessions:ipc/protocols/ framework/ nss/"
  "ipc/protocols:framework/ nss/"
  "framework:nss/"
  "nss/policy:nss/daemon/ nss/rozodeva/"
)
status=0
for rule in "${rules[@]}"; do
  layer=${rule%%:*}
  [ -d "$layer" ] || continue
  for banned in ${rule#*:}; do
    hits=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]${banned}" "$layer" --include='*.h' --include='*.cpp' || true)
    if [ -n "$hits" ]; then
      echo "$layer must not include $banned:"
      echo "$hits"
      status=1
    fi
  done
done
exit $status
